// The LSTM layer steps of internal/lstm/LSTMKernels.h. The table is defined
// in namespace Ravlin::detail::VEK_KERNEL_ISA (default `native`); a portable
// build compiles the file again for wider instruction sets (CMakeLists.txt),
// and everything else here has internal linkage, so no copy built for a
// wider set can stand in for a baseline one at link time.
#include "internal/lstm/LSTMKernels.h"

#include "common/KernelCopySource.h"
#include "internal/lstm/LSTMStep.h"

namespace Ravlin::detail::VEK_KERNEL_ISA {
namespace {

VEK_ALWAYS_INLINE void LayerStep(const float* __restrict matrix, const float* __restrict bias,
                                 float* __restrict combined, float* __restrict gates, float* __restrict cell, size_t I,
                                 size_t H) {
  GateProduct(matrix, combined, bias, gates, 4 * H, I + H);
  LSTMCellUpdate(gates, cell, combined + I, H);
}

template <size_t NI, size_t NH>
void FixedStep(const float* matrix, const float* bias, float* combined, float* gates, float* cell, size_t, size_t) {
  LayerStep(matrix, bias, combined, gates, cell, NI, NH);
}

void GeneralStep(const float* matrix, const float* bias, float* combined, float* gates, float* cell, size_t I,
                 size_t H) {
  LayerStep(matrix, bias, combined, gates, cell, I, H);
}

LSTMLayerStep PickStep(size_t I, size_t H) {
  LSTMLayerStep step = &GeneralStep;
  WithFixedHiddenSize(int(H), [&]<int N>() {
    if (I == 1) step = &FixedStep<1, size_t(N)>;
    else if (I == size_t(N)) step = &FixedStep<size_t(N), size_t(N)>;
  });
  return step;
}

}  // namespace
}  // namespace Ravlin::detail::VEK_KERNEL_ISA

namespace Ravlin::kernels::VEK_KERNEL_ISA {
template <>
const Ravlin::detail::LSTMLayerStepTable& CopyTable<Ravlin::detail::LSTMLayerStepTable>() {
  static const Ravlin::detail::LSTMLayerStepTable table{VEK_KERNEL_ISA_NAME, &Ravlin::detail::VEK_KERNEL_ISA::PickStep};
  return table;
}
}  // namespace Ravlin::kernels::VEK_KERNEL_ISA
