// The per-sample arithmetic of the LSTM layers. The cell update and the head
// are shared by both sizes (the compile-time one calls them with constant
// sizes, which the compiler unrolls and vectorises); the gate product here is
// the run-time-sized one's, while the compile-time-sized layer keeps its
// fixed number of gate values in vector registers for the whole product
// (LSTMLayerT::GateProduct). Both add the terms in column order, but fuse
// them differently, so the two sizes agree to rounding.
//
// Gate layout: 4H rows in four blocks of H, in the order input gate i, forget
// gate f, cell candidate g, output gate o.
#pragma once

#include <cmath>
#include <cstddef>

#include "internal/wavenet/FastMath.h"

namespace Ravlin::detail {

// gates[r] = bias[r] + sum_j matrix(r, j) * x[j] for r < rows, with `matrix`
// column-major rows x cols. The sum runs over j in order, one fused
// multiply-add per term; four columns are taken per pass over the rows so
// that each gate value makes one trip through memory per four terms (the
// order of the terms, and so the result, is that of one column at a time).
// Allocates nothing.
inline void LSTMGateProduct(const float* __restrict matrix, const float* __restrict x, const float* __restrict bias,
                            float* __restrict gates, size_t rows, size_t cols) {
  for (size_t r = 0; r < rows; ++r) gates[r] = bias[r];
  const size_t quads = cols / 4;
  for (size_t q = 0; q < quads; ++q) {
    const float* __restrict c0 = matrix + 4 * q * rows;
    const float* __restrict c1 = c0 + rows;
    const float* __restrict c2 = c1 + rows;
    const float* __restrict c3 = c2 + rows;
    const float x0 = x[4 * q], x1 = x[4 * q + 1], x2 = x[4 * q + 2], x3 = x[4 * q + 3];
    for (size_t r = 0; r < rows; ++r) {
      float g = gates[r];
      g = std::fma(c0[r], x0, g);
      g = std::fma(c1[r], x1, g);
      g = std::fma(c2[r], x2, g);
      g = std::fma(c3[r], x3, g);
      gates[r] = g;
    }
  }
  for (size_t j = 4 * quads; j < cols; ++j) {
    const float* __restrict column = matrix + j * rows;
    const float xj = x[j];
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

// bias + sum_k weights[k] * hidden[k], in eight interleaved partial sums
// (unit k goes to sum k mod 8) added pairwise at the end, so the sums run as
// one vector instead of one long chain of dependent additions.
inline float LSTMHead(const float* __restrict weights, const float* __restrict hidden, float bias, size_t units) {
  constexpr size_t kLanes = 8;
  float acc[kLanes] = {};
  size_t k = 0;
  for (; k + kLanes <= units; k += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) acc[l] = std::fma(weights[k + l], hidden[k + l], acc[l]);
  }
  for (size_t l = 0; k + l < units; ++l) acc[l] = std::fma(weights[k + l], hidden[k + l], acc[l]);
  const float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  return bias + sum;
}

}  // namespace Ravlin::detail
