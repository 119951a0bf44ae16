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

  // In place over `count` contiguous floats, four lanes at a time and the
  // tail one at a time; the lanes run the same steps as the scalar form.
  static inline void Tanh(float* data, size_t count) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      float* v = data + i;
      for (int l = 0; l < 4; ++l) v[l] = Tanh(v[l]);
    }
    for (; i < count; ++i) data[i] = Tanh(data[i]);
  }

  // A layer's activation block (all rows of a column-major matrix), first n
  // columns. The n columns are one contiguous run of rows x n floats.
  template <typename Block>
  static inline void Tanh(Block* block, size_t n) {
    Tanh(block->data(), static_cast<size_t>(block->rows()) * n);
  }
};

}  // namespace Ravlin
