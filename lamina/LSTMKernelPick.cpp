// Which copies of lamina/LSTMKernel.cpp and lamina/GRUKernel.cpp the layers
// take: those of the picked instruction set (common/KernelIsa.h).
#include "common/KernelIsa.h"
#include "lamina/GRUKernel.h"
#include "lamina/LSTMKernel.h"

namespace Lamina::detail {

using Ravlin::kernels::PickedTable;

LSTMPackedKernels lstmPackedKernels(int I, int H) { return PickedTable<LSTMKernelTable>().packed(I, H); }
LSTMPackedKernels lstmGeneralKernels(int I, int H) { return PickedTable<LSTMKernelTable>().general(I, H); }
GRUFastStep gruFastStep(int I, int H) { return PickedTable<GRUKernelTable>().step(I, H); }

}  // namespace Lamina::detail
