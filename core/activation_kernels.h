// The element-wise loops of the core's activations and of the gated and
// blended WaveNet layers and their head sums, compiled in
// core/activation_kernels.cpp. In a portable x86-64 build that file is
// compiled once more per wider instruction set, each copy with a table of
// these loops; the activations run the copy for the picked instruction set
// (common/KernelIsa.h), looked up on each call, so a test that forces one
// forces these loops too.
//
// Every loop works in place over `n` consecutive floats (or, for the layer
// combinations, over n columns of a block) and gives each element a value that
// does not depend on its position: the fast tanh has the bits of
// Ravlin::FastMath::Tanh on every copy; the exact tanh, sigmoid and SiLU are
// the same packet formulas on every copy, fused where the copy's packets fuse
// (so a copy with FMA has the bits of a native build with FMA); the others
// are exact operations with the same bits everywhere. Nothing here allocates.
#pragma once

#include <cstddef>

#include "common/KernelIsa.h"

namespace vek::activations {

struct ActivationKernels {
  const char* name;  // the instruction set, as in the WaveNet kernel table
  void (*fast_tanh)(float* data, size_t n);
  void (*tanh)(float* data, size_t n);
  void (*sigmoid)(float* data, size_t n);
  void (*silu)(float* data, size_t n);
  void (*hard_tanh)(float* data, size_t n);
  void (*relu)(float* data, size_t n);
  void (*leaky_relu)(float* data, size_t n, float slope);
  // Element k takes slopes[k % num_slopes] (num_slopes > 0).
  void (*prelu)(float* data, size_t n, const float* slopes, size_t num_slopes);
  void (*hard_swish)(float* data, size_t n);
  void (*leaky_hard_tanh)(float* data, size_t n, float min_val, float max_val, float min_slope, float max_slope);
  void (*softsign)(float* data, size_t n);
  // Gated layer: z(r, j) = secondary(r, j) * primary(r, j) for r < rows, j <
  // n; z has column stride z_stride, the two activated blocks `rows`.
  void (*gate)(float* z, ptrdiff_t z_stride, const float* primary, const float* secondary, size_t rows, size_t n);
  // Blended layer: z(r, j) = fma(alpha, activated, (1 - alpha) * raw), the
  // three blocks with column stride `rows`.
  void (*blend)(float* z, ptrdiff_t z_stride, const float* raw, const float* activated, const float* alpha, size_t rows,
                size_t n);
  // A layer's head sum: to(r, j) += from(r, j) for r < rows, j < n, each block
  // with its own column stride (to and from do not overlap).
  void (*add_block)(float* to, ptrdiff_t to_stride, const float* from, ptrdiff_t from_stride, size_t rows, size_t n);
};

// The loops of the copy for the picked instruction set. Cheap; allocates
// nothing.
const ActivationKernels& activation_kernels();

}  // namespace vek::activations

VEK_DECLARE_COPY_TABLE(vek::activations::ActivationKernels)
