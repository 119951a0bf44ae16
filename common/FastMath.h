// The fast tanh shared by the engine's own models and the core's fast paths.
//
// T(x) = x (K1 + K1|x| + (K3 + K2|x|) x^2) / (K4 + (x^2 + K4) |x + K5 x |x||)
//
// Evaluated in single precision by a fixed sequence of fused multiply-adds
// (std::fma, one rounding each) and one true division, so every element gets
// the same bits on every machine whatever path computes it. The project
// compiles with -ffp-contract=off so no other expression is fused. Nothing
// clamps: T tends to about +-1.00808 for large |x|; inf and NaN give NaN.
#pragma once

#include <cmath>
#include <cstddef>

#include "common/Simd.h"

// Where Eigen's packet multiply-add is not fused (VEK_FUSED_PACKETS 0), the
// packet tanh runs lane by lane on the scalar form.

namespace Ravlin {

struct FastMath {
  static constexpr float K1 = 2.4555075f;
  static constexpr float K2 = 0.82122666f;
  static constexpr float K3 = 0.89322984f;
  static constexpr float K4 = 2.4450665f;
  static constexpr float K5 = 0.8146427f;

  static inline float Tanh(float x) {
    const float a = std::fabs(x);
    const float s = x * x;
    float p = std::fma(a, K1, K1);
    const float q = std::fma(a, K2, K3);
    p = std::fma(q, s, p);
    const float num = p * x;
    const float xk = x * K5;
    const float r = std::fma(xk, a, x);
    const float sk = s + K4;
    const float den = std::fma(sk, std::fabs(r), K4);
    return num / den;
  }

  // S(x) = (T(x / 2) + 1) / 2.
  static inline float Sigmoid(float x) {
    const float h = x * 0.5f;
    const float t = Tanh(h);
    return (t + 1.0f) * 0.5f;
  }

  // The scalar steps on every lane of an Eigen float packet: the same
  // correctly rounded operations in the same order, so each lane has the bits
  // of Tanh(float).
  template <typename Packet>
  static inline Packet TanhPacket(const Packet& x) {
    namespace ei = Eigen::internal;
#if VEK_FUSED_PACKETS
    const Packet a = ei::pabs(x);
    const Packet s = ei::pmul(x, x);
    Packet p = ei::pmadd(a, ei::pset1<Packet>(K1), ei::pset1<Packet>(K1));
    const Packet q = ei::pmadd(a, ei::pset1<Packet>(K2), ei::pset1<Packet>(K3));
    p = ei::pmadd(q, s, p);
    const Packet num = ei::pmul(p, x);
    const Packet xk = ei::pmul(x, ei::pset1<Packet>(K5));
    const Packet r = ei::pmadd(xk, a, x);
    const Packet sk = ei::padd(s, ei::pset1<Packet>(K4));
    const Packet den = ei::pmadd(sk, ei::pabs(r), ei::pset1<Packet>(K4));
    return ei::pdiv(num, den);
#else
    constexpr int n = ei::unpacket_traits<Packet>::size;
    alignas(64) float v[n];
    ei::pstoreu(v, x);
    for (int l = 0; l < n; ++l) v[l] = Tanh(v[l]);
    return ei::ploadu<Packet>(v);
#endif
  }

  // In place over `count` contiguous floats: whole packets first, the tail
  // one at a time; every element gets the bits of Tanh(float).
  static inline void Tanh(float* data, size_t count) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
    using Packet = Eigen::internal::packet_traits<float>::type;
    constexpr size_t n = Eigen::internal::unpacket_traits<Packet>::size;
    const size_t whole = n > 1 ? count - count % n : 0;
    for (size_t i = 0; i < whole; i += n) {
      Eigen::internal::pstoreu(data + i, TanhPacket(Eigen::internal::ploadu<Packet>(data + i)));
    }
    for (size_t i = whole; i < count; ++i) data[i] = Tanh(data[i]);
#pragma GCC diagnostic pop
  }

  // A layer's activation block (all rows of a column-major matrix), first n
  // columns. The n columns are one contiguous run of rows x n floats.
  template <typename Block>
  static inline void Tanh(Block* block, size_t n) {
    Tanh(block->data(), static_cast<size_t>(block->rows()) * n);
  }
};

}  // namespace Ravlin
