// The packed LSTM step of lamina/LSTMKernel.h (layout and summation order at
// the top of that header), compiled once here for every size the layers pick.
// The table is defined in namespace Lamina::detail::VEK_KERNEL_ISA (default
// `native`); a portable build compiles the file again for wider instruction
// sets (CMakeLists.txt), and everything else here has internal linkage, so
// no copy built for a wider set can stand in for a baseline one at link time.
#include "lamina/LSTMKernel.h"

#include "common/KernelCopySource.h"
#include "common/MulAdd.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace Lamina::detail::VEK_KERNEL_ISA {
namespace {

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
    // The packets left after the whole passes, as a constant: when the passes
    // take them all, the tail loop is empty by construction (GCC would
    // otherwise see it index gate block 4 past the last pass, and warn).
    constexpr int passed = packets - packets % kLstmPassPackets;
    for (int p = 0; p < passed; p += kLstmPassPackets)
      lstmGateSums<kLstmPassPackets>(w, stride, xh, cols, Hp, perGate, p, keep);
    for (int p = passed; p < packets; ++p) lstmGateSums<1>(w, stride, xh, cols, Hp, perGate, p, keep);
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

template <int NI, int NH>
void packedStep(const float* w, float* xh, float* c, float* sums, int I, int H) {
  lstmFastStep<NI, NH>(w, xh, c, sums, I, H);
}

template <int NH>
void packedHeadSteps(const float* w, float* __restrict xh, float* __restrict c, float* __restrict sums, int H,
                     const float* in, float* out, size_t n, const float* headWeights, float headBias) {
  for (size_t t = 0; t < n; ++t) {
    xh[0] = in[t];
    lstmFastStep<1, NH>(w, xh, c, sums, 1, H);
    // The dense head gives the bits of the dense layer, which runs baseline
    // code, whatever copy this is.
    out[t] = Ravlin::detail::Dot8<Ravlin::simd::kBaselinePacketRounding>(headWeights, xh + 1, headBias,
                                                                          size_t(NH == Eigen::Dynamic ? H : NH));
  }
}

LSTMPackedKernels generalKernels(int I, int H) {
  LSTMPackedKernels k;
  k.step = &packedStep<Eigen::Dynamic, Eigen::Dynamic>;
  if (I == 1) k.headSteps = &packedHeadSteps<Eigen::Dynamic>;
  k.paddedUnits = paddedUnits(H);
  return k;
}

LSTMPackedKernels packedKernels(int I, int H) {
  LSTMPackedKernels k = generalKernels(I, H);
  Ravlin::detail::WithFixedHiddenSize(H, [&]<int N>() {
    if (I == 1) {
      k.step = &packedStep<1, N>;
      k.headSteps = &packedHeadSteps<N>;
    } else if (I == N) {
      k.step = &packedStep<N, N>;
    }
  });
  return k;
}

}  // namespace
}  // namespace Lamina::detail::VEK_KERNEL_ISA

namespace Ravlin::kernels::VEK_KERNEL_ISA {
template <>
const Lamina::detail::LSTMKernelTable& CopyTable<Lamina::detail::LSTMKernelTable>() {
  namespace copy = Lamina::detail::VEK_KERNEL_ISA;
  static const Lamina::detail::LSTMKernelTable table{VEK_KERNEL_ISA_NAME, &copy::packedKernels,
                                                     &copy::generalKernels};
  return table;
}
}  // namespace Ravlin::kernels::VEK_KERNEL_ISA

#pragma GCC diagnostic pop
