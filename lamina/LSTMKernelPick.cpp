// Which copies of lamina/LSTMKernel.cpp and lamina/GRUKernel.cpp the layers
// take (common/KernelIsa.h).
#include "common/KernelIsa.h"
#include "lamina/GRUKernel.h"
#include "lamina/LSTMKernel.h"

namespace Lamina::detail {

VEK_DECLARE_KERNEL_COPIES(LSTMKernelTable, lstmKernelTable)
VEK_DECLARE_KERNEL_COPIES(GRUKernelTable, gruKernelTable)

namespace {

// Both LSTM lookups below go through this one pick, so a change to how the LSTM copy is chosen
// reaches the packed and the general kernels alike.
const LSTMKernelTable& current() {
  return VEK_PICK_KERNEL_COPY(LSTMKernelTable, lstmKernelTable);
}

// Picked separately from the LSTM table, since the two tables are different types.
const GRUKernelTable& currentGRU() {
  return VEK_PICK_KERNEL_COPY(GRUKernelTable, gruKernelTable);
}

}  // namespace

LSTMPackedKernels lstmPackedKernels(int I, int H) { return current().packed(I, H); }
LSTMPackedKernels lstmGeneralKernels(int I, int H) { return current().general(I, H); }
GRUFastStep gruFastStep(int I, int H) { return currentGRU().step(I, H); }

}  // namespace Lamina::detail
