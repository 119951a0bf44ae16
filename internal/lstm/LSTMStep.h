// The per-sample arithmetic of the LSTM layers, shared by both sizes with the
// gate product of common/GateProduct.h: the compile-time one calls them with
// constant sizes, which the compiler unrolls and vectorises (all its gate
// values stay in vector registers at once), and the two sizes give the same
// bits.
//
// Gate layout: 4H rows in four blocks of H, in the order input gate i, forget
// gate f, cell candidate g, output gate o.
#pragma once

#include <cmath>
#include <cstddef>

#include "common/Simd.h"

#include "common/FastMath.h"
#include "common/GateProduct.h"

namespace Ravlin::detail {

// For each unit k < hidden: c = S(f) c + S(i) T(g); h = S(o) T(c), where T is
// the fast tanh and S(x) = (T(x / 2) + 1) / 2. Unclamped: a saturated S can
// leave [0, 1] by up to about 0.004. Elementwise, so the loop vectorises in
// groups of lanes and the remainder runs the same formula one unit at a time.
VEK_ALWAYS_INLINE void LSTMCellUpdate(const float* __restrict gates, float* __restrict cell,
                                      float* __restrict hidden, size_t units) {
  const float* __restrict gi = gates;
  const float* __restrict gf = gates + units;
  const float* __restrict gg = gates + 2 * units;
  const float* __restrict go = gates + 3 * units;
  for (size_t k = 0; k < units; ++k) {
    const float i = FastMath::Sigmoid(gi[k]);
    const float f = FastMath::Sigmoid(gf[k]);
    const float g = FastMath::Tanh(gg[k]);
    const float o = FastMath::Sigmoid(go[k]);
    const float c = f * cell[k] + i * g;
    cell[k] = c;
    hidden[k] = o * FastMath::Tanh(c);
  }
}

// bias + sum_k weights[k] * hidden[k], in eight interleaved partial sums.
inline float LSTMHead(const float* __restrict weights, const float* __restrict hidden, float bias, size_t units) {
  return Dot8(weights, hidden, bias, units);
}

}  // namespace Ravlin::detail
