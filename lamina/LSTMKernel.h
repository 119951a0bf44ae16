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
// all of them. The row order of the computation puts the input gate and the
// candidate first, which the cell update waits for; the forget gate is needed
// one step later and the output gate only after tanh(c). Every row and lane
// takes the same operations whatever the sizes, so a kernel instantiated for
// constant sizes gives the bits of the run-time-sized call.
#pragma once

#include <cmath>
#include <cstddef>

#include "common/GateProduct.h"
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
#if VEK_FUSED_PACKETS
  return ei::pmadd(a, b, c);
#else
  alignas(64) float va[kFloatLanes], vb[kFloatLanes], vc[kFloatLanes];
  ei::pstoreu(va, a), ei::pstoreu(vb, b), ei::pstoreu(vc, c);
  for (int l = 0; l < kFloatLanes; ++l) va[l] = std::fma(va[l], vb[l], vc[l]);
  return ei::ploadu<FloatPacket>(va);
#endif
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

// The order in which the step computes the gate blocks (f 0, i 1, o 2,
// c~ 3): the input gate and the candidate first, which the cell update waits
// for, then the forget gate, then the output gate, needed only after tanh(c).
inline constexpr int kGateOrder[4] = {1, 3, 0, 2};

// Row packets per pass over the columns: four chains of accumulators each,
// kept in registers.
inline constexpr int kLstmPassPackets = VEK_VECTOR_REGISTERS >= 32 ? 4 : 2;

// Gate sums of the Count row packets first .. first + Count - 1 in the order
// above (packet p: gate kGateOrder[p / perGate], units (p % perGate) lanes
// on) of the packed matrix w (`stride` floats per column) over the `cols`
// values of xh and the bias column after them; sink(p, sums) takes each.
template <int Count, typename Sink>
VEK_ALWAYS_INLINE void lstmGateSums(const float* __restrict w, size_t stride, const float* __restrict xh, int cols,
                                    int Hp, int perGate, int first, Sink&& sink) {
  int rows[Count];
  for (int k = 0; k < Count; ++k) {
    const int p = first + k;
    rows[k] = kGateOrder[p / perGate] * Hp + (p % perGate) * kFloatLanes;
  }
  FloatPacket a0[Count], a1[Count], a2[Count], a3[Count];
  const float* bias = w + size_t(cols) * stride;
  for (int k = 0; k < Count; ++k) {
    a0[k] = ei::ploadu<FloatPacket>(bias + rows[k]);
    a1[k] = a2[k] = a3[k] = ei::pzero(a0[k]);
  }
  int j = 0;
  for (; j + 4 <= cols; j += 4) {
    const FloatPacket x0 = ei::pset1<FloatPacket>(xh[j]), x1 = ei::pset1<FloatPacket>(xh[j + 1]);
    const FloatPacket x2 = ei::pset1<FloatPacket>(xh[j + 2]), x3 = ei::pset1<FloatPacket>(xh[j + 3]);
    const float* col = w + size_t(j) * stride;
    for (int k = 0; k < Count; ++k) {
      a0[k] = ei::pmadd(ei::ploadu<FloatPacket>(col + rows[k]), x0, a0[k]);
      a1[k] = ei::pmadd(ei::ploadu<FloatPacket>(col + stride + rows[k]), x1, a1[k]);
      a2[k] = ei::pmadd(ei::ploadu<FloatPacket>(col + 2 * stride + rows[k]), x2, a2[k]);
      a3[k] = ei::pmadd(ei::ploadu<FloatPacket>(col + 3 * stride + rows[k]), x3, a3[k]);
    }
  }
  const int rest = cols - j;
  const float* col = w + size_t(j) * stride;
  if (rest > 0) {
    const FloatPacket x0 = ei::pset1<FloatPacket>(xh[j]);
    for (int k = 0; k < Count; ++k) a0[k] = ei::pmadd(ei::ploadu<FloatPacket>(col + rows[k]), x0, a0[k]);
  }
  if (rest > 1) {
    const FloatPacket x1 = ei::pset1<FloatPacket>(xh[j + 1]);
    for (int k = 0; k < Count; ++k) a1[k] = ei::pmadd(ei::ploadu<FloatPacket>(col + stride + rows[k]), x1, a1[k]);
  }
  if (rest > 2) {
    const FloatPacket x2 = ei::pset1<FloatPacket>(xh[j + 2]);
    for (int k = 0; k < Count; ++k)
      a2[k] = ei::pmadd(ei::ploadu<FloatPacket>(col + 2 * stride + rows[k]), x2, a2[k]);
  }
  for (int k = 0; k < Count; ++k) sink(first + k, ei::padd(ei::padd(a0[k], a1[k]), ei::padd(a2[k], a3[k])));
}

// The gate nonlinearities and the state update of one packet of units, from
// the four gate sums: c = f c + (i c~), the product first and then one fused
// multiply-add; h = o tanh(c).
VEK_ALWAYS_INLINE void lstmUpdateUnits(const FloatPacket& sumF, const FloatPacket& sumI, const FloatPacket& sumO,
                                       const FloatPacket& sumC, float* __restrict c, float* __restrict h) {
  const FloatPacket i = tanhSigmoid(sumI);
  const FloatPacket g = clampedTanh(sumC);
  const FloatPacket f = tanhSigmoid(sumF);
  const FloatPacket cell = fusedMulAdd(ei::ploadu<FloatPacket>(c), f, ei::pmul(i, g));
  ei::pstoreu(c, cell);
  const FloatPacket o = tanhSigmoid(sumO);
  ei::pstoreu(h, ei::pmul(o, clampedTanh(cell)));
}

// One step: reads the inputs from xh[0..I) and the hidden state after them,
// writes the new hidden state in place of the old and the new cell state into
// c. NI and NH are the sizes where they are constants (Eigen::Dynamic
// otherwise): then the gate sums stay in registers; the run-time-sized step
// keeps them in `sums` (4 Hp floats of scratch).
template <int NI, int NH>
VEK_ALWAYS_INLINE void lstmFastStep(const float* __restrict w, float* __restrict xh, float* __restrict c,
                                    float* __restrict sums, int I, int H) {
  constexpr bool kFixed = NI != Eigen::Dynamic && NH != Eigen::Dynamic;
  if constexpr (kFixed) {
    constexpr int Hp = paddedUnits(NH), perGate = Hp / kFloatLanes, packets = 4 * perGate;
    constexpr size_t stride = size_t(4 * Hp);
    constexpr int cols = NI + NH;
    // packet p of the gate order; gate g's unit packet u is acc[pos[g] * perGate + u].
    FloatPacket acc[packets];
    auto keep = [&](int p, const FloatPacket& v) { acc[p] = v; };
    int p = 0;
    for (; p + kLstmPassPackets <= packets; p += kLstmPassPackets)
      lstmGateSums<kLstmPassPackets>(w, stride, xh, cols, Hp, perGate, p, keep);
    for (; p < packets; ++p) lstmGateSums<1>(w, stride, xh, cols, Hp, perGate, p, keep);
    constexpr int pos[4] = {2, 0, 3, 1};  // gate order position of f, i, o, c~
    for (int u = 0; u < perGate; ++u)
      lstmUpdateUnits(acc[pos[0] * perGate + u], acc[pos[1] * perGate + u], acc[pos[2] * perGate + u],
                      acc[pos[3] * perGate + u], c + u * kFloatLanes, xh + NI + u * kFloatLanes);
  } else {
    const int Hp = paddedUnits(H), perGate = Hp / kFloatLanes, packets = 4 * perGate;
    const size_t stride = size_t(4 * Hp);
    const int cols = I + H;
    auto keep = [&](int p, const FloatPacket& v) {
      ei::pstoreu(sums + kGateOrder[p / perGate] * Hp + (p % perGate) * kFloatLanes, v);
    };
    int p = 0;
    for (; p + kLstmPassPackets <= packets; p += kLstmPassPackets)
      lstmGateSums<kLstmPassPackets>(w, stride, xh, cols, Hp, perGate, p, keep);
    for (; p < packets; ++p) lstmGateSums<1>(w, stride, xh, cols, Hp, perGate, p, keep);
    for (int u = 0; u < Hp; u += kFloatLanes)
      lstmUpdateUnits(ei::ploadu<FloatPacket>(sums + u), ei::ploadu<FloatPacket>(sums + Hp + u),
                      ei::ploadu<FloatPacket>(sums + 2 * Hp + u), ei::ploadu<FloatPacket>(sums + 3 * Hp + u), c + u,
                      xh + I + u);
  }
}

}  // namespace Lamina::detail

#pragma GCC diagnostic pop
