// The float step of the layer library's LSTM with the fast maths provider,
// on vector registers: the gate product, the provider's sigmoid and tanh on
// whole packets, the cell update and tanh(c) in one pass. The layer's own
// forward and the adapter's fused LSTM-then-dense run use it, so both give
// the same bits.
//
// Packed weights: the layer's 4H x (I + H + 1) gate matrix (columns: the I
// inputs, the H hidden units, the bias), column-major, with each of the four
// gate blocks (f, i, o, c~) padded from H to Hp rows, Hp a whole number of
// float packets; padding rows are zero. State: `xh` holds the I inputs and
// then Hp hidden values, `c` Hp cell values; lanes from H on stay exactly 0
// (zero sums give f = i = o = 1/2 and c~ = 0, so c and h stay 0).
//
// Gate sum of row r: column k goes to chain k mod 4 (chain 0 starts from the
// bias, the others from 0), and the chains add as (0 + 1) + (2 + 3): a
// recurrent step waits on a quarter of the columns' multiply-adds instead of
// all of them. Row packets go through in the order input gate, candidate,
// forget gate, output gate, a few per pass over the columns, so that where a
// step takes several passes the rows the cell update waits for come first.
// Every row and lane takes the same operations whatever the sizes, so the
// kernels compiled for constant sizes give the bits of the run-time-sized
// ones (lamina/LSTMKernel.cpp).
#pragma once

#include <cmath>
#include <cstddef>

#include "common/GateProduct.h"
#include "common/KernelIsa.h"
#include "common/MulAdd.h"
#include "lamina/MathsProviders.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace Lamina::detail {

namespace ei = Eigen::internal;

using FloatPacket = ei::packet_traits<float>::type;
inline constexpr int kFloatLanes = ei::unpacket_traits<FloatPacket>::size;

// H rounded up to whole packets.
constexpr int paddedUnits(int hidden) { return (hidden + kFloatLanes - 1) / kFloatLanes * kFloatLanes; }

// a * b + c rounded once, on every lane.
VEK_ALWAYS_INLINE FloatPacket fusedMulAdd(const FloatPacket& a, const FloatPacket& b, const FloatPacket& c) {
  return Ravlin::simd::FusedPacketMulAdd(a, b, c);
}

// The fast provider's tanh (the clamped rational approximation) on every
// lane, with the bits of ClampedTanhOp<float> on each. Where the packet
// multiply-add is not fused, lane by lane in the scalar form.
//
// The clamp is a minimum and a maximum (Eigen's pmin(a, b) and pmax(a, b)
// are std::min and std::max: b < a ? b : a and a < b ? b : a, so a NaN first
// argument comes back), and s is taken as min(x * x, c * c) rather than as
// the square of the clamped value, one step shorter on the dependency chain
// and the same number: for |x| <= c the clamped value is x, beyond it the
// square is rounded from at least c * c, so the minimum is round(c * c); a
// NaN x gives a NaN s either way.
VEK_ALWAYS_INLINE FloatPacket clampedTanh(const FloatPacket& x) {
#if VEK_FUSED_PACKETS
  using C = ClampedTanhCoefficients;
  const FloatPacket cc = ei::pset1<FloatPacket>(C::clamp * C::clamp);
  const FloatPacket s = ei::pmin(ei::pmul(x, x), cc);
  const FloatPacket t = ei::pmax(ei::pmin(x, ei::pset1<FloatPacket>(C::clamp)), ei::pset1<FloatPacket>(-C::clamp));
  FloatPacket p = ei::pmadd(s, ei::pset1<FloatPacket>(C::a13), ei::pset1<FloatPacket>(C::a11));
  p = ei::pmadd(s, p, ei::pset1<FloatPacket>(C::a9));
  p = ei::pmadd(s, p, ei::pset1<FloatPacket>(C::a7));
  p = ei::pmadd(s, p, ei::pset1<FloatPacket>(C::a5));
  p = ei::pmadd(s, p, ei::pset1<FloatPacket>(C::a3));
  p = ei::pmadd(s, p, ei::pset1<FloatPacket>(C::a1));
  p = ei::pmul(t, p);
  FloatPacket q = ei::pmadd(s, ei::pset1<FloatPacket>(C::b6), ei::pset1<FloatPacket>(C::b4));
  q = ei::pmadd(s, q, ei::pset1<FloatPacket>(C::b2));
  q = ei::pmadd(s, q, ei::pset1<FloatPacket>(C::b0));
  return ei::pselect(ei::pcmp_lt(ei::pabs(x), ei::pset1<FloatPacket>(C::tiny)), t, ei::pdiv(p, q));
#else
  alignas(64) float v[kFloatLanes];
  ei::pstoreu(v, x);
  for (int l = 0; l < kFloatLanes; ++l) v[l] = ClampedTanhOp<float>{}(v[l]);
  return ei::ploadu<FloatPacket>(v);
#endif
}

// The fast provider's sigmoid, (tanh(x / 2) + 1) / 2, on every lane.
VEK_ALWAYS_INLINE FloatPacket tanhSigmoid(const FloatPacket& x) {
  const FloatPacket half = ei::pset1<FloatPacket>(0.5f);
  return ei::pmul(ei::padd(clampedTanh(ei::pmul(x, half)), ei::pset1<FloatPacket>(1.0f)), half);
}

// The packed step on the layer's buffers: reads the inputs from xh[0..I) and
// the hidden state after them, writes the new hidden state in place of the
// old and the new cell state into c; `sums` is 4 Hp floats of scratch.
using LSTMPackedStep = void (*)(const float* w, float* xh, float* c, float* sums, int I, int H);

// n packed steps of a layer on one input each, in[0..n) (written to xh[0]
// before each step), every step followed by a one-output dense head on the
// new hidden state, headBias + sum_k headWeights[k] h[k] with the dense
// layer's own dot product (Ravlin::detail::Dot8), written to out[0..n). In
// and out may be the same buffer.
using LSTMPackedHeadSteps = void (*)(const float* w, float* xh, float* c, float* sums, int H, const float* in,
                                     float* out, size_t n, const float* headWeights, float headBias);

struct LSTMPackedKernels {
  LSTMPackedStep step = nullptr;
  LSTMPackedHeadSteps headSteps = nullptr;  // for one input only
  // Hp: the padded units per gate block of the layout these kernels read
  // (H rounded up to whole packets of the instruction set they were compiled
  // for).
  int paddedUnits = 0;
};

// The kernels for sizes I and H, picked once: fixed-size ones for a first
// layer on one input or a further layer on one of the same size, at the
// hidden sizes of Ravlin::detail::kFixedHiddenSizes; run-time-sized ones
// otherwise. Both give the same bits. In a portable x86-64 build they come
// from the copy of lamina/LSTMKernel.cpp for the picked instruction set
// (common/KernelIsa.h), so the layer packs its weights for the Hp they
// return.
LSTMPackedKernels lstmPackedKernels(int I, int H);
// The run-time-sized kernels, whatever the sizes.
LSTMPackedKernels lstmGeneralKernels(int I, int H);

// One copy of lamina/LSTMKernel.cpp: its name ("native", "avx2", "avx512")
// and its two pickers above.
struct LSTMKernelTable {
  const char* name;
  LSTMPackedKernels (*packed)(int I, int H);
  LSTMPackedKernels (*general)(int I, int H);
};

}  // namespace Lamina::detail

VEK_DECLARE_COPY_TABLE(Lamina::detail::LSTMKernelTable)

#pragma GCC diagnostic pop
