// Which copy of lamina/LSTMKernel.cpp the layers take (common/KernelIsa.h).
#include "common/KernelIsa.h"
#include "lamina/LSTMKernel.h"

namespace Lamina::detail {

namespace native {
const LSTMKernelTable& lstmKernelTable();
}
#if VEK_KERNELS_AVX2
namespace avx2 {
const LSTMKernelTable& lstmKernelTable();
}
#endif
#if VEK_KERNELS_AVX512
namespace avx512 {
const LSTMKernelTable& lstmKernelTable();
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

}  // namespace

LSTMPackedKernels lstmPackedKernels(int I, int H) { return current().packed(I, H); }
LSTMPackedKernels lstmGeneralKernels(int I, int H) { return current().general(I, H); }

}  // namespace Lamina::detail
