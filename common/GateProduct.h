// Matrix-vector kernels of the recurrent layers (the engine's own LSTMs, the
// core's LSTM, the layer library's LSTM, GRU and dense layers): one output
// vector per time step from a small column-major matrix.
//
//   out[r] = init[r] + sum_j M(r, j) * x[j]     M column-major, rows x cols
//
// Blocks of rows are held in vector registers (Eigen's float packets) while
// the columns stream past, one multiply-add per column and register, in
// column order within each of two chains. Every row takes the same steps whatever block it falls in
// (full, half or quarter packet, or the scalar tail), so the result does not
// depend on the block layout: a kernel instantiated for fixed sizes gives the
// bits of the run-time-sized call. The multiply-adds are fused where the
// target's packets fuse (simd::kPacketRounding, common/MulAdd.h) and two
// roundings elsewhere, in packets and scalars alike.
//
// Inlined into callers that pass constant sizes, the loops unroll into
// straight-line code; that is how the fixed-size kernels of the layers are
// made. Nothing here allocates.
#pragma once

#include <cmath>
#include <cstddef>

#include "common/FastMath.h"
#include "common/MulAdd.h"

// Eigen's packets carry alignment attributes that template arguments drop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace Ravlin::detail {

// Rows r0 .. r0 + Packets * lanes - 1 of the product, in two chains of
// multiply-adds (even columns onto init, odd columns onto zero) added at the
// end: half the dependent steps of one chain, which bounds a recurrent
// layer's step, whose next input waits for this product.
template <typename Packet, size_t Packets>
VEK_ALWAYS_INLINE void GateRowBlock(const float* __restrict matrix, const float* __restrict x,
                                    const float* __restrict init, float* __restrict out, size_t rows, size_t cols,
                                    size_t r0) {
  namespace ei = Eigen::internal;
  constexpr size_t P = ei::unpacket_traits<Packet>::size;
  Packet even[Packets], odd[Packets];
  for (size_t b = 0; b < Packets; ++b) {
    even[b] = ei::ploadu<Packet>(init + r0 + b * P);
    odd[b] = ei::pzero(even[b]);
  }
  size_t j = 0;
  for (; j + 2 <= cols; j += 2) {
    const Packet x0 = ei::pset1<Packet>(x[j]);
    const Packet x1 = ei::pset1<Packet>(x[j + 1]);
    const float* __restrict c0 = matrix + j * rows + r0;
    const float* __restrict c1 = c0 + rows;
    for (size_t b = 0; b < Packets; ++b) {
      even[b] = simd::PacketMulAdd(ei::ploadu<Packet>(c0 + b * P), x0, even[b]);
      odd[b] = simd::PacketMulAdd(ei::ploadu<Packet>(c1 + b * P), x1, odd[b]);
    }
  }
  if (j < cols) {
    const Packet x0 = ei::pset1<Packet>(x[j]);
    const float* __restrict c0 = matrix + j * rows + r0;
    for (size_t b = 0; b < Packets; ++b) even[b] = simd::PacketMulAdd(ei::ploadu<Packet>(c0 + b * P), x0, even[b]);
  }
  for (size_t b = 0; b < Packets; ++b) ei::pstoreu(out + r0 + b * P, ei::padd(even[b], odd[b]));
}

// out = init + M x (see the top of the file). `out` may be `init`; neither
// may overlap M or x.
VEK_ALWAYS_INLINE void GateProduct(const float* __restrict matrix, const float* __restrict x, const float* init,
                                   float* out, size_t rows, size_t cols) {
  namespace ei = Eigen::internal;
  using Full = ei::packet_traits<float>::type;
  using Half = ei::unpacket_traits<Full>::half;
  using Quarter = ei::unpacket_traits<Half>::half;
  constexpr size_t P = ei::unpacket_traits<Full>::size;
  constexpr size_t PH = ei::unpacket_traits<Half>::size;
  constexpr size_t PQ = ei::unpacket_traits<Quarter>::size;
  size_t r0 = 0;
  if constexpr (P > 1) {
    // At most four packets per pass over the columns, so that both chains'
    // accumulators stay in registers on 16-register targets too.
    for (; r0 + 4 * P <= rows; r0 += 4 * P) GateRowBlock<Full, 4>(matrix, x, init, out, rows, cols, r0);
    switch ((rows - r0) / P) {
      case 3: GateRowBlock<Full, 3>(matrix, x, init, out, rows, cols, r0); break;
      case 2: GateRowBlock<Full, 2>(matrix, x, init, out, rows, cols, r0); break;
      case 1: GateRowBlock<Full, 1>(matrix, x, init, out, rows, cols, r0); break;
      default: break;
    }
    r0 += (rows - r0) / P * P;
    if constexpr (PH < P && PH > 1) {
      if (r0 + PH <= rows) {
        GateRowBlock<Half, 1>(matrix, x, init, out, rows, cols, r0);
        r0 += PH;
      }
    }
    if constexpr (PQ < PH && PQ > 1) {
      if (r0 + PQ <= rows) {
        GateRowBlock<Quarter, 1>(matrix, x, init, out, rows, cols, r0);
        r0 += PQ;
      }
    }
  }
  // The rows below a packet round as the packets' lanes do.
  using simd::kPacketRounding;
  for (; r0 < rows; ++r0) {
    float even = init[r0], odd = 0.0f;
    size_t j = 0;
    for (; j + 2 <= cols; j += 2) {
      even = simd::MulAdd<kPacketRounding>(matrix[j * rows + r0], x[j], even);
      odd = simd::MulAdd<kPacketRounding>(matrix[(j + 1) * rows + r0], x[j + 1], odd);
    }
    if (j < cols) even = simd::MulAdd<kPacketRounding>(matrix[j * rows + r0], x[j], even);
    out[r0] = even + odd;
  }
}

// init + sum_k w[k] * x[k] in eight interleaved partial sums (term k goes to
// sum k mod 8) added pairwise at the end, so that the sums run side by side
// instead of as one chain of dependent additions. R: the multiply-adds'
// rounding (by default MulAdd's); a kernel compiled for a wider instruction
// set passes the rounding of the baseline code whose result it must
// reproduce (simd::kBaselinePacketRounding).
template <simd::Rounding R = simd::kPacketRounding>
VEK_ALWAYS_INLINE float Dot8(const float* __restrict w, const float* __restrict x, float init, size_t n) {
  constexpr size_t kLanes = 8;
  const auto mulAdd = [](float a, float b, float c) { return simd::MulAdd<R>(a, b, c); };
  float acc[kLanes] = {};
  size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) acc[l] = mulAdd(w[k + l], x[k + l], acc[l]);
  }
  for (size_t l = 0; k + l < n; ++l) acc[l] = mulAdd(w[k + l], x[k + l], acc[l]);
  const float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  return init + sum;
}

// The hidden sizes that the recurrent layers compile a fixed-size step for;
// a layer of any other size runs the same step with run-time sizes.
inline constexpr int kFixedHiddenSizes[] = {8, 12, 16, 24, 32};

// Calls f.template operator()<H>() for the fixed hidden size equal to
// `hidden` and answers true, or answers false when there is none.
template <typename F>
bool WithFixedHiddenSize(int hidden, F&& f) {
  switch (hidden) {
    case 8: f.template operator()<8>(); return true;
    case 12: f.template operator()<12>(); return true;
    case 16: f.template operator()<16>(); return true;
    case 24: f.template operator()<24>(); return true;
    case 32: f.template operator()<32>(); return true;
    default: return false;
  }
}

}  // namespace Ravlin::detail

#pragma GCC diagnostic pop
