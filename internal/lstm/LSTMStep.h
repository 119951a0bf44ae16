// The per-sample arithmetic shared by the compile-time-sized and run-time-sized
// LSTM layers. Both sizes call these same inline kernels (the compile-time one
// with constant sizes, which the compiler unrolls and vectorises), so the two
// give bit-identical results for the same weights and input.
//
// Gate layout: 4H rows in four blocks of H, in the order input gate i, forget
// gate f, cell candidate g, output gate o.
#pragma once

#include <cmath>
#include <cstddef>

#include "internal/wavenet/FastMath.h"

namespace Ravlin::detail {

// gates[r] = bias[r] + sum_j matrix(r, j) * x[j] for r < rows, with `matrix`
// column-major rows x cols. Column by column (one fused multiply-add per
// element), so the row loop runs over contiguous floats. Allocates nothing.
inline void LSTMGateProduct(const float* __restrict matrix, const float* __restrict x, const float* __restrict bias,
                            float* __restrict gates, size_t rows, size_t cols) {
  for (size_t r = 0; r < rows; ++r) gates[r] = bias[r];
  for (size_t j = 0; j < cols; ++j) {
    const float xj = x[j];
    const float* __restrict column = matrix + j * rows;
    for (size_t r = 0; r < rows; ++r) gates[r] = std::fma(column[r], xj, gates[r]);
  }
}

// For each unit k < hidden: c = S(f) c + S(i) T(g); h = S(o) T(c), where T is
// the fast tanh and S(x) = (T(x / 2) + 1) / 2. Unclamped: a saturated S can
// leave [0, 1] by up to about 0.004. Elementwise, so the loop vectorises in
// groups of lanes and the remainder runs the same formula one unit at a time.
inline void LSTMCellUpdate(const float* __restrict gates, float* __restrict cell, float* __restrict hidden,
                           size_t units) {
  const float* __restrict gi = gates;
  const float* __restrict gf = gates + units;
  const float* __restrict gg = gates + 2 * units;
  const float* __restrict go = gates + 3 * units;
  for (size_t k = 0; k < units; ++k) {
    const float i = FastMath::Sigmoid(gi[k]);
    const float f = FastMath::Sigmoid(gf[k]);
    const float g = FastMath::Tanh(gg[k]);
    const float o = FastMath::Sigmoid(go[k]);
    const float c = f * cell[k] + i * g;
    cell[k] = c;
    hidden[k] = o * FastMath::Tanh(c);
  }
}

// bias + sum_k weights[k] * hidden[k].
inline float LSTMHead(const float* __restrict weights, const float* __restrict hidden, float bias, size_t units) {
  float sum = bias;
  for (size_t k = 0; k < units; ++k) sum = std::fma(weights[k], hidden[k], sum);
  return sum;
}

}  // namespace Ravlin::detail
