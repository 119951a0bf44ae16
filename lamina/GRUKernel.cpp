// The layer library's GRU step with the fast maths provider
// (lamina/GRUKernel.h), for every size the layers pick. The table is defined
// in namespace Lamina::detail::VEK_KERNEL_ISA (default `native`); a portable
// build compiles the file again for wider instruction sets (CMakeLists.txt),
// and everything else here has internal linkage, so no copy built for a
// wider set can stand in for a baseline one at link time.
#include "lamina/GRUKernel.h"

#include "common/KernelCopySource.h"
#include "lamina/LSTMKernel.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace Lamina::detail::VEK_KERNEL_ISA {
namespace {

// gruFloatStep with the fast provider, its activations on whole packets
// (lamina/LSTMKernel.h's clampedTanh and tanhSigmoid, which have the
// provider's bits) and the tail one element at a time in the provider's
// scalar form: the same bits as the provider's own expressions, without
// Eigen's assignment loops (which are not all inlined, and would leave this
// object as shared definitions).
VEK_ALWAYS_INLINE float scalarSigmoid(float x) { return (ClampedTanhOp<float>{}(x * 0.5f) + 1.0f) * 0.5f; }

template <int NI, int NH>
VEK_ALWAYS_INLINE void fastStep(const float* __restrict wi, const float* __restrict wr, const float* __restrict input,
                                float* __restrict out, float* __restrict ip, float* __restrict rp,
                                float* __restrict gates, float* __restrict cand, float* __restrict h, int I, int H) {
  if constexpr (NI != Eigen::Dynamic) I = NI;
  if constexpr (NH != Eigen::Dynamic) H = NH;
  const size_t G = size_t(3 * H);
  Ravlin::detail::GateProduct(wi, input, wi + size_t(I) * G, ip, G, size_t(I));
  Ravlin::detail::GateProduct(wr, h, wr + size_t(H) * G, rp, G, size_t(H));
  int j = 0;
  for (; j + kFloatLanes <= 2 * H; j += kFloatLanes)
    ei::pstoreu(gates + j, tanhSigmoid(ei::padd(ei::ploadu<FloatPacket>(ip + j), ei::ploadu<FloatPacket>(rp + j))));
  for (; j < 2 * H; ++j) gates[j] = scalarSigmoid(ip[j] + rp[j]);
  for (j = 0; j < H; ++j) cand[j] = std::fma(gates[H + j], rp[2 * H + j], ip[2 * H + j]);
  for (j = 0; j + kFloatLanes <= H; j += kFloatLanes)
    ei::pstoreu(cand + j, clampedTanh(ei::ploadu<FloatPacket>(cand + j)));
  for (; j < H; ++j) cand[j] = ClampedTanhOp<float>{}(cand[j]);
  for (j = 0; j < H; ++j) {
    const float next = std::fma(h[j] - cand[j], gates[j], cand[j]);
    h[j] = next;
    out[j] = next;
  }
}

template <int NI, int NH>
void fixedStep(const float* wi, const float* wr, const float* input, float* out, float* ip, float* rp, float* gates,
               float* cand, float* h, int, int) {
  fastStep<NI, NH>(wi, wr, input, out, ip, rp, gates, cand, h, NI, NH);
}

void generalStep(const float* wi, const float* wr, const float* input, float* out, float* ip, float* rp,
                 float* gates, float* cand, float* h, int I, int H) {
  fastStep<Eigen::Dynamic, Eigen::Dynamic>(wi, wr, input, out, ip, rp, gates, cand, h, I, H);
}

GRUFastStep pickStep(int I, int H) {
  GRUFastStep step = &generalStep;
  Ravlin::detail::WithFixedHiddenSize(H, [&]<int N>() {
    if (I == 1) step = &fixedStep<1, N>;
    else if (I == N) step = &fixedStep<N, N>;
  });
  return step;
}

}  // namespace
}  // namespace Lamina::detail::VEK_KERNEL_ISA

namespace Ravlin::kernels::VEK_KERNEL_ISA {
template <>
const Lamina::detail::GRUKernelTable& CopyTable<Lamina::detail::GRUKernelTable>() {
  static const Lamina::detail::GRUKernelTable table{VEK_KERNEL_ISA_NAME, &Lamina::detail::VEK_KERNEL_ISA::pickStep};
  return table;
}
}  // namespace Ravlin::kernels::VEK_KERNEL_ISA

#pragma GCC diagnostic pop
