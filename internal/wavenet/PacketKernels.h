// Register-blocked column kernels of the compile-time-sized WaveNets.
//
// Every signal block is column-major (one frame = one contiguous column of
// Rows floats), so a frame's channels fill whole SIMD packets. The kernels
// keep a few output columns in registers, broadcast one input value at a time
// and multiply-add a weight column packet into each accumulator:
//
//   out(:, j) = sum_i W(:, i) * in(i, j)        W column-major, Rows x Depth
//
// The packet width is the widest of Eigen's float packets that divides Rows
// (8 or 4 lanes with AVX, 4 or 2 with NEON); other row counts run on scalars.
// Products use fused multiply-adds whatever -ffp-contract says: their
// summation order is free, only the fast tanh must match its scalar form bit
// for bit, and FastMath guarantees that for its packet form.
#pragma once

#include <cmath>
#include <cstddef>

#include <Eigen/Core>

#include "common/FastMath.h"

// Eigen's packets are SIMD types whose alignment attributes do not take part
// in template arguments; that is intended here, as in Eigen itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace Ravlin::detail {

using FullPacket = Eigen::internal::packet_traits<float>::type;
using HalfPacket = Eigen::internal::unpacket_traits<FullPacket>::half;
using QuarterPacket = Eigen::internal::unpacket_traits<HalfPacket>::half;

template <typename P>
inline constexpr int kLanes = Eigen::internal::unpacket_traits<P>::size;
template <>
inline constexpr int kLanes<float> = 1;

// Scalar and packet forms of the few operations the kernels need.
template <typename P>
struct PacketOps {
  static P Zero() { return Eigen::internal::pset1<P>(0.0f); }
  static P Set(float v) { return Eigen::internal::pset1<P>(v); }
  static P Load(const float* p) { return Eigen::internal::ploadu<P>(p); }
  static void Store(float* p, const P& v) { Eigen::internal::pstoreu<float>(p, v); }
  static P Add(const P& a, const P& b) { return Eigen::internal::padd(a, b); }
  static P Fma(const P& a, const P& b, const P& c) { return Eigen::internal::pmadd(a, b, c); }
  static P Tanh(const P& x) { return FastMath::TanhPacket(x); }
};

// Pins a weight packet in a register: without it the compiler folds the load
// into every multiply-add that uses it, doubling the loads of the inner loops.
template <typename P>
inline void KeepInRegister(P& v) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("" : "+x"(v));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(v));
#else
  (void)v;
#endif
}
template <>
inline void KeepInRegister<float>(float&) {}

template <>
struct PacketOps<float> {
  static float Zero() { return 0.0f; }
  static float Set(float v) { return v; }
  static float Load(const float* p) { return *p; }
  static void Store(float* p, float v) { *p = v; }
  static float Add(float a, float b) { return a + b; }
  static float Fma(float a, float b, float c) { return std::fma(a, b, c); }
  static float Tanh(float x) { return FastMath::Tanh(x); }
};

// The packet type for a column of Rows floats.
template <int Rows>
struct ColumnPacket {
  static constexpr bool kUseFull = kLanes<FullPacket> > 1 && Rows % kLanes<FullPacket> == 0;
  static constexpr bool kUseHalf = kLanes<HalfPacket> > 1 && Rows % kLanes<HalfPacket> == 0;
  static constexpr bool kUseQuarter = kLanes<QuarterPacket> > 1 && Rows % kLanes<QuarterPacket> == 0;
  using Type = std::conditional_t<kUseFull, FullPacket,
                                  std::conditional_t<kUseHalf, HalfPacket,
                                                     std::conditional_t<kUseQuarter, QuarterPacket, float>>>;
  static constexpr int kSize = kLanes<Type>;
  static constexpr int kCount = Rows / kSize;  // packets per column
  // Columns kept in registers: about twelve accumulators (sixteen registers).
  static constexpr int kBlock = kCount >= 6 ? 2 : (kCount >= 3 ? 4 : (kCount == 2 ? 6 : 8));
};

// Runs Body::template Run<NC>(j) over n columns in blocks of Block, the tail
// with one smaller instance.
template <int Block, typename Body>
inline void ForColumnBlocks(size_t n, Body&& body) {
  size_t j = 0;
  for (; j + Block <= n; j += Block) body.template operator()<Block>(j);
  const size_t rest = n - j;
  if (rest == 0) return;
  [&]<int... I>(std::integer_sequence<int, I...>) {
    ((rest == static_cast<size_t>(I + 1) ? (body.template operator()<I + 1>(j), 0) : 0), ...);
  }(std::make_integer_sequence<int, Block - 1>{});
}

// out(:, j) = W in(:, j) (+ bias) for j < n. W: Rows x Depth column-major.
// inStride and outStride are column strides in floats.
template <int Rows, int Depth, bool HasBias>
inline void DenseColumns(const float* W, const float* bias, const float* in, ptrdiff_t inStride, float* out,
                         ptrdiff_t outStride, size_t n) {
  using CP = ColumnPacket<Rows>;
  using P = typename CP::Type;
  using Ops = PacketOps<P>;
  constexpr int S = CP::kSize, NP = CP::kCount;
  ForColumnBlocks<CP::kBlock>(n, [&]<int NC>(size_t j0) {
    P acc[NC][NP];
    _Pragma("GCC unroll 16")
    for (int c = 0; c < NC; ++c)
      _Pragma("GCC unroll 16")
      for (int q = 0; q < NP; ++q) acc[c][q] = Ops::Zero();
    for (int i = 0; i < Depth; ++i) {
      P w[NP];
      _Pragma("GCC unroll 16")
      for (int q = 0; q < NP; ++q) {
        w[q] = Ops::Load(W + i * Rows + q * S);
        KeepInRegister(w[q]);
      }
      _Pragma("GCC unroll 16")
      for (int c = 0; c < NC; ++c) {
        const P x = Ops::Set(in[(static_cast<ptrdiff_t>(j0) + c) * inStride + i]);
        _Pragma("GCC unroll 16")
        for (int q = 0; q < NP; ++q) acc[c][q] = Ops::Fma(w[q], x, acc[c][q]);
      }
    }
    _Pragma("GCC unroll 16")
    for (int c = 0; c < NC; ++c) {
      float* o = out + (static_cast<ptrdiff_t>(j0) + c) * outStride;
      _Pragma("GCC unroll 16")
      for (int q = 0; q < NP; ++q) {
        P v = acc[c][q];
        if constexpr (HasBias) v = Ops::Add(v, Ops::Load(bias + q * S));
        Ops::Store(o + q * S, v);
      }
    }
  });
}

// The non-gated layer step over n frames (n <= 64) for a kernel of three taps:
//
//   z(:, j)    = T(W0 h(:, p-2D+j) + W1 h(:, p-D+j) + W2 h(:, p+j) + b + m c(j))
//   head(:, j) += z(:, j)
//   out(:, j)  = W1x1 z(:, j) + b1x1 + h(:, p+j)
//
// in three passes (convolution; activation and head; 1x1 and residual), so
// each register-blocked loop keeps its accumulators in registers, and the
// activation pass runs over whole packets of the contiguous n columns. `hist`
// points at history column p (the chunk's first input frame), z at the
// activation block, head and out at their first written column; all have a
// column stride of Ch floats.
template <int Ch, int Dilation>
[[gnu::noinline]] void LayerStep3(const float* const taps[3], const float* convBias, const float* mixin, const float* w1x1,
                       const float* b1x1, const float* hist, const float* cond, float* z, float* head, float* out,
                       size_t n) {
  using CP = ColumnPacket<Ch>;
  using P = typename CP::Type;
  using Ops = PacketOps<P>;
  constexpr int S = CP::kSize, NP = CP::kCount;
  // Convolution (taps in order, oldest first), its bias, the condition mixin.
  ForColumnBlocks<CP::kBlock>(n, [&]<int NC>(size_t j0) {
    const ptrdiff_t base = static_cast<ptrdiff_t>(j0) * Ch;
    P acc[NC][NP];
    _Pragma("GCC unroll 16")
    for (int c = 0; c < NC; ++c)
      _Pragma("GCC unroll 16")
      for (int q = 0; q < NP; ++q) acc[c][q] = Ops::Zero();
    for (int t = 0; t < 3; ++t) {
      const float* h = hist + base - static_cast<ptrdiff_t>(2 - t) * Dilation * Ch;
      const float* W = taps[t];
      for (int i = 0; i < Ch; ++i) {
        P w[NP];
        _Pragma("GCC unroll 16")
        for (int q = 0; q < NP; ++q) {
          w[q] = Ops::Load(W + i * Ch + q * S);
          KeepInRegister(w[q]);
        }
        _Pragma("GCC unroll 16")
        for (int c = 0; c < NC; ++c) {
          const P x = Ops::Set(h[c * Ch + i]);
          _Pragma("GCC unroll 16")
          for (int q = 0; q < NP; ++q) acc[c][q] = Ops::Fma(w[q], x, acc[c][q]);
        }
      }
    }
    _Pragma("GCC unroll 16")
    for (int q = 0; q < NP; ++q) {
      const P b = Ops::Load(convBias + q * S);
      const P m = Ops::Load(mixin + q * S);
      _Pragma("GCC unroll 16")
      for (int c = 0; c < NC; ++c) {
        const P v = Ops::Add(acc[c][q], b);
        Ops::Store(z + base + c * Ch + q * S, Ops::Fma(m, Ops::Set(cond[j0 + c]), v));
      }
    }
  });
  // Activation in place, then the head sum.
  {
    using FP = FullPacket;
    using FOps = PacketOps<FP>;
    constexpr size_t L = kLanes<FP>;
    const size_t count = static_cast<size_t>(Ch) * n;
    size_t k = 0;
    if constexpr (L > 1) {
      for (; k + L <= count; k += L) {
        const FP v = FOps::Tanh(FOps::Load(z + k));
        FOps::Store(z + k, v);
        FOps::Store(head + k, FOps::Add(FOps::Load(head + k), v));
      }
    }
    if constexpr (Ch % L != 0) {  // otherwise no tail is left
      for (; k < count; ++k) {
        z[k] = FastMath::Tanh(z[k]);
        head[k] += z[k];
      }
    }
  }
  // 1x1 of the activations, its bias, then the layer's own input.
  ForColumnBlocks<CP::kBlock>(n, [&]<int NC>(size_t j0) {
    const ptrdiff_t base = static_cast<ptrdiff_t>(j0) * Ch;
    P acc[NC][NP];
    _Pragma("GCC unroll 16")
    for (int c = 0; c < NC; ++c)
      _Pragma("GCC unroll 16")
      for (int q = 0; q < NP; ++q) acc[c][q] = Ops::Zero();
    for (int i = 0; i < Ch; ++i) {
      P w[NP];
      _Pragma("GCC unroll 16")
      for (int q = 0; q < NP; ++q) {
        w[q] = Ops::Load(w1x1 + i * Ch + q * S);
        KeepInRegister(w[q]);
      }
      _Pragma("GCC unroll 16")
      for (int c = 0; c < NC; ++c) {
        const P x = Ops::Set(z[base + c * Ch + i]);
        _Pragma("GCC unroll 16")
        for (int q = 0; q < NP; ++q) acc[c][q] = Ops::Fma(w[q], x, acc[c][q]);
      }
    }
    _Pragma("GCC unroll 16")
    for (int q = 0; q < NP; ++q) {
      const P b = Ops::Load(b1x1 + q * S);
      _Pragma("GCC unroll 16")
      for (int c = 0; c < NC; ++c) {
        const P v = Ops::Add(acc[c][q], b);
        Ops::Store(out + base + c * Ch + q * S, Ops::Add(v, Ops::Load(hist + base + c * Ch + q * S)));
      }
    }
  });
}

}  // namespace Ravlin::detail

#pragma GCC diagnostic pop
