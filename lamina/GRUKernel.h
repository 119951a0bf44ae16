// The float step of the layer library's GRU (lamina/GRU.h). With the fast
// maths provider the layer runs the step of lamina/GRUKernel.cpp instead,
// which gives the bits of gruFloatStep with that provider and which a
// portable x86-64 build carries once per instruction set, running the copy
// for the picked one (common/KernelIsa.h).
#pragma once

#include <cmath>
#include <cstddef>

#include "common/GateProduct.h"
#include "common/KernelIsa.h"
#include "lamina/MathsProviders.h"

namespace Lamina::detail {

// One step with sizes I and H, constant where the caller inlines it with
// constants (NI, NH: Eigen's sizes, Dynamic for the general step). Each
// product starts from its bias column and adds the columns in order; the
// activations run on whole blocks through the maths provider. wi: 3H x
// (I + 1), wr: 3H x (H + 1), column-major, bias column last; ip and rp: 3H,
// gates 2H, cand H of scratch; h: the hidden state, replaced (and copied to
// out). No buffer overlaps another.
template <int NI, int NH, typename MathsProvider>
VEK_ALWAYS_INLINE void gruFloatStep(const float* __restrict wi, const float* __restrict wr,
                                    const float* __restrict input, float* __restrict out, float* __restrict ip,
                                    float* __restrict rp, float* __restrict gates, float* __restrict cand,
                                    float* __restrict h, int I, int H) {
  constexpr int N2 = NH == Eigen::Dynamic ? Eigen::Dynamic : 2 * NH;
  using ArrayH = Eigen::Array<float, NH, 1>;
  using Array2H = Eigen::Array<float, N2, 1>;
  const size_t G = size_t(3 * H);
  Ravlin::detail::GateProduct(wi, input, wi + size_t(I) * G, ip, G, size_t(I));
  Ravlin::detail::GateProduct(wr, h, wr + size_t(H) * G, rp, G, size_t(H));
  Eigen::Map<Array2H>(gates, 2 * H) =
      MathsProvider::sigmoid(Eigen::Map<const Array2H>(ip, 2 * H) + Eigen::Map<const Array2H>(rp, 2 * H));
  for (int j = 0; j < H; ++j) cand[j] = std::fma(gates[H + j], rp[2 * H + j], ip[2 * H + j]);
  Eigen::Map<ArrayH>(cand, H) = MathsProvider::tanh(Eigen::Map<const ArrayH>(cand, H));
  for (int j = 0; j < H; ++j) {
    const float next = std::fma(h[j] - cand[j], gates[j], cand[j]);
    h[j] = next;
    out[j] = next;
  }
}

// The step with the fast provider on a layer's buffers: gruFloatStep's
// arguments and bits.
using GRUFastStep = void (*)(const float* wi, const float* wr, const float* input, float* out, float* ip, float* rp,
                             float* gates, float* cand, float* h, int I, int H);

// The fast provider's step for sizes I and H from the picked copy: a
// fixed-size one for a first layer on one input or a further layer on one
// of the same size, at the hidden sizes of Ravlin::detail::kFixedHiddenSizes;
// the run-time-sized one otherwise (the same bits).
GRUFastStep gruFastStep(int I, int H);

// One copy of lamina/GRUKernel.cpp.
struct GRUKernelTable {
  const char* name;
  GRUFastStep (*step)(int I, int H);
};

}  // namespace Lamina::detail

VEK_DECLARE_COPY_TABLE(Lamina::detail::GRUKernelTable)
