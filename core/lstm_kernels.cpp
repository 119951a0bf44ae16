// The fast-tanh steps of the core LSTM cell (core/lstm_kernels.h). The table
// is defined in namespace vek::lstm::VEK_KERNEL_ISA (default `native`); a
// portable build compiles the file again for wider instruction sets
// (CMakeLists.txt), and everything else here has internal linkage, so no
// copy built for a wider set can stand in for a baseline one at link time.
#include "core/lstm_kernels.h"

#include <cmath>
#include <cstddef>

#include "common/FastMath.h"
#include "common/GateProduct.h"
#include "common/KernelCopySource.h"

namespace vek::lstm::VEK_KERNEL_ISA {
namespace {

// One step; the fixed-size steps below inline it with constant sizes.
VEK_ALWAYS_INLINE void cell_step(const float* __restrict w, const float* __restrict b, float* __restrict xh,
                                 float* __restrict z, float* __restrict c, int I, int H) {
  Ravlin::detail::GateProduct(w, xh, b, z, size_t(4 * H), size_t(I + H));
  float* h = xh + I;
  // Whole gate blocks at a time through the engine's fast tanh; every
  // element takes the same steps as the scalar S and T, so the bits match.
  using Ravlin::FastMath;
  float* zi = z;
  float* zg = z + 2 * H;
  float* zo = z + 3 * H;
  for (int k = 0; k < 2 * H; ++k) zi[k] *= 0.5f;  // i and f: S(x) = (T(x / 2) + 1) / 2
  for (int k = 0; k < H; ++k) zo[k] *= 0.5f;
  FastMath::Tanh(z, size_t(4 * H));  // i, f and o as T(x / 2); g as T(x)
  for (int k = 0; k < 2 * H; ++k) zi[k] = (zi[k] + 1.0f) * 0.5f;
  for (int k = 0; k < H; ++k) zo[k] = (zo[k] + 1.0f) * 0.5f;
  for (int j = 0; j < H; ++j) c[j] = std::fma(c[j], zi[H + j], zi[j] * zg[j]);
  for (int j = 0; j < H; ++j) h[j] = c[j];
  FastMath::Tanh(h, size_t(H));
  for (int j = 0; j < H; ++j) h[j] = zo[j] * h[j];
}

template <int NI, int NH>
void fixed_step(const float* w, const float* b, float* xh, float* z, float* c, int, int) {
  cell_step(w, b, xh, z, c, NI, NH);
}

void general_step(const float* w, const float* b, float* xh, float* z, float* c, int I, int H) {
  cell_step(w, b, xh, z, c, I, H);
}

CellStep pick_fast_step(int I, int H) {
  CellStep step = &general_step;
  Ravlin::detail::WithFixedHiddenSize(H, [&]<int N>() {
    if (I == 1) step = &fixed_step<1, N>;
    else if (I == N) step = &fixed_step<N, N>;
  });
  return step;
}

}  // namespace
}  // namespace vek::lstm::VEK_KERNEL_ISA

namespace Ravlin::kernels::VEK_KERNEL_ISA {
template <>
const vek::lstm::CellStepTable& CopyTable<vek::lstm::CellStepTable>() {
  static const vek::lstm::CellStepTable table{VEK_KERNEL_ISA_NAME, &vek::lstm::VEK_KERNEL_ISA::pick_fast_step};
  return table;
}
}  // namespace Ravlin::kernels::VEK_KERNEL_ISA
