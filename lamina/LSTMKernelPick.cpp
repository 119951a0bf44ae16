// Which copies of lamina/LSTMKernel.cpp and lamina/GRUKernel.cpp the layers
// take (common/KernelIsa.h).
#include "common/KernelIsa.h"
#include "lamina/GRUKernel.h"
#include "lamina/LSTMKernel.h"

namespace Lamina::detail {

namespace native {
const LSTMKernelTable& lstmKernelTable();
const GRUKernelTable& gruKernelTable();
}
#if VEK_KERNELS_AVX2
namespace avx2 {
const LSTMKernelTable& lstmKernelTable();
const GRUKernelTable& gruKernelTable();
}
#endif
#if VEK_KERNELS_AVX512
namespace avx512 {
const LSTMKernelTable& lstmKernelTable();
const GRUKernelTable& gruKernelTable();
}
#endif

namespace {

const LSTMKernelTable& current() {
  return Ravlin::kernels::PickKernelCopy<LSTMKernelTable>({
#if VEK_KERNELS_AVX512
      {"avx512", &avx512::lstmKernelTable},
#endif
#if VEK_KERNELS_AVX2
      {"avx2", &avx2::lstmKernelTable},
#endif
      {"native", &native::lstmKernelTable}});
}

const GRUKernelTable& currentGRU() {
  return Ravlin::kernels::PickKernelCopy<GRUKernelTable>({
#if VEK_KERNELS_AVX512
      {"avx512", &avx512::gruKernelTable},
#endif
#if VEK_KERNELS_AVX2
      {"avx2", &avx2::gruKernelTable},
#endif
      {"native", &native::gruKernelTable}});
}

}  // namespace

LSTMPackedKernels lstmPackedKernels(int I, int H) { return current().packed(I, H); }
LSTMPackedKernels lstmGeneralKernels(int I, int H) { return current().general(I, H); }
GRUFastStep gruFastStep(int I, int H) { return currentGRU().step(I, H); }

}  // namespace Lamina::detail
