// The per-sample arithmetic of the LSTM layers. The cell update and the head
// are shared by both sizes (the compile-time one calls them with constant
// sizes, which the compiler unrolls and vectorises); the gate product here is
// the run-time-sized one's, while the compile-time-sized layer keeps all its
// gate values in vector registers at once (LSTMLayerT::GateProduct). Both add
// the terms in column order with the same multiply-adds, so on targets with
// FMA the two sizes give the same bits.
//
// Gate layout: 4H rows in four blocks of H, in the order input gate i, forget
// gate f, cell candidate g, output gate o.
#pragma once

#include <cmath>
#include <cstddef>

#include <Eigen/Core>

#include "common/FastMath.h"

namespace Ravlin::detail {

// Rows r0 .. r0 + Packets * P - 1 of the gate product, held in Packets vector
// registers (Eigen's packets of P floats) while every column streams past.
template <size_t Packets>
inline void LSTMGateRowBlock(const float* __restrict matrix, const float* __restrict x,
                             const float* __restrict bias, float* __restrict gates, size_t rows, size_t cols,
                             size_t r0) {
  using Packet = typename Eigen::internal::packet_traits<float>::type;
  constexpr size_t P = Eigen::internal::packet_traits<float>::size;
  Packet acc[Packets];
  for (size_t b = 0; b < Packets; ++b) acc[b] = Eigen::internal::ploadu<Packet>(bias + r0 + b * P);
  for (size_t j = 0; j < cols; ++j) {
    const Packet xj = Eigen::internal::pset1<Packet>(x[j]);
    const float* __restrict column = matrix + j * rows + r0;
    for (size_t b = 0; b < Packets; ++b) {
      acc[b] = Eigen::internal::pmadd(Eigen::internal::ploadu<Packet>(column + b * P), xj, acc[b]);
    }
  }
  for (size_t b = 0; b < Packets; ++b) Eigen::internal::pstoreu(gates + r0 + b * P, acc[b]);
}

// gates[r] = bias[r] + sum_j matrix(r, j) * x[j] for r < rows, with `matrix`
// column-major rows x cols: blocks of rows held in vector registers across
// all columns, the terms added in column order with one multiply-add each
// (fused where the target has FMA); rows past the last whole packet one at a
// time with std::fma. Allocates nothing.
inline void LSTMGateProduct(const float* __restrict matrix, const float* __restrict x, const float* __restrict bias,
                            float* __restrict gates, size_t rows, size_t cols) {
  constexpr size_t P = Eigen::internal::packet_traits<float>::size;
  constexpr size_t kPackets = 4;
  size_t r0 = 0;
  for (; r0 + kPackets * P <= rows; r0 += kPackets * P) {
    LSTMGateRowBlock<kPackets>(matrix, x, bias, gates, rows, cols, r0);
  }
  for (; r0 + P <= rows; r0 += P) LSTMGateRowBlock<1>(matrix, x, bias, gates, rows, cols, r0);
  for (; r0 < rows; ++r0) {
    float g = bias[r0];
    for (size_t j = 0; j < cols; ++j) g = std::fma(matrix[j * rows + r0], x[j], g);
    gates[r0] = g;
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
