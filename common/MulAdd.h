// Where a product is rounded on its own and where it is fused with the sum it
// goes into (one rounding). Every kernel's multiply-add is one of these; no
// kernel tests __FMA__, FP_FAST_FMAF or the packet macros of common/Simd.h
// for it. The project compiles with -ffp-contract=off, so the compiler fuses
// nothing else.
//
//   MulAdd<Rounding::once>     a * b + c rounded once, on every target:
//                              std::fma (a library call where the target has
//                              no FMA instruction). For formulas whose bits
//                              are fixed (the fast tanh, the cell updates).
//   MulAdd<Rounding::twice>    a * b rounded, then the sum rounded.
//   MulAdd<kPacketRounding>    the rounding of this unit's packet multiply-add
//                              (PacketMulAdd): the scalar tail of a packet
//                              loop, so that a row gets the same bits whatever
//                              lane or tail it falls in.
//   MulAdd<kFastRounding>      whichever is one instruction here (fused with an
//                              FMA unit): for sums whose rounding is the
//                              kernel's own (the WaveNet block products).
//   MulAdd<kBaselinePacketRounding>
//                              the rounding of the baseline copy's packet
//                              multiply-add (common/IsaConfig.h): code in a
//                              wider copy that must give the bits of baseline
//                              code.
//
//   PacketMulAdd               Eigen's packet multiply-add (pmadd): rounds
//                              kPacketRounding.
//   FusedPacketMulAdd          rounded once on every lane, on every target
//                              (lane by lane with std::fma where packets do
//                              not fuse).
//
// Include this before any Eigen header (it includes common/Simd.h).
#pragma once

#include <cmath>

#include "common/IsaConfig.h"
#include "common/Simd.h"

namespace Ravlin::simd {

enum class Rounding {
  once,   // fused: the exact a * b + c, rounded
  twice,  // the product rounded, then the sum
};

// How this unit's packet multiply-add rounds.
inline constexpr Rounding kPacketRounding = VEK_FUSED_PACKETS ? Rounding::once : Rounding::twice;
// The rounding that costs one instruction on this unit's target.
inline constexpr Rounding kFastRounding = VEK_HARDWARE_FMA ? Rounding::once : Rounding::twice;
// How the baseline copy's packet multiply-add rounds (the same in every copy).
inline constexpr Rounding kBaselinePacketRounding = VEK_ISA_BASELINE_FUSED ? Rounding::once : Rounding::twice;

template <Rounding R>
VEK_ALWAYS_INLINE float MulAdd(float a, float b, float c) {
  if constexpr (R == Rounding::once) {
    return std::fma(a, b, c);
  } else {
    return a * b + c;
  }
}

// a * b + c on Eigen float packets, rounded as kPacketRounding says.
template <typename Packet>
VEK_ALWAYS_INLINE Packet PacketMulAdd(const Packet& a, const Packet& b, const Packet& c) {
  return Eigen::internal::pmadd(a, b, c);
}

// a * b + c on Eigen float packets, rounded once on every lane.
template <typename Packet>
VEK_ALWAYS_INLINE Packet FusedPacketMulAdd(const Packet& a, const Packet& b, const Packet& c) {
  namespace ei = Eigen::internal;
  if constexpr (kPacketRounding == Rounding::once) {
    return ei::pmadd(a, b, c);
  } else {
    constexpr int n = ei::unpacket_traits<Packet>::size;
    alignas(64) float va[n], vb[n], vc[n];
    ei::pstoreu(va, a), ei::pstoreu(vb, b), ei::pstoreu(vc, c);
    for (int l = 0; l < n; ++l) va[l] = std::fma(va[l], vb[l], vc[l]);
    return ei::ploadu<Packet>(va);
  }
}

}  // namespace Ravlin::simd
