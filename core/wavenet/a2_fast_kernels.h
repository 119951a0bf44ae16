// The loops of the fast fixed-layout WaveNet (a2_fast.cpp) over raw arrays,
// compiled in core/wavenet/a2_fast_kernels.cpp. In a portable x86-64 build
// that file is compiled once more per wider instruction set; the model takes
// the table of the copy for the picked instruction set (common/KernelIsa.h)
// when it is built, and keeps it.
//
// Blocks are frame-major: channel c of frame i at i * ch + c. Every array a
// step reads or writes in packets has kTailFloats floats of slack after its
// last frame: a group of fewer frames than a whole number of packets loads
// and stores whole packets, whose lanes past the group's last frame are
// computed but never read (see a2_fast_kernels.cpp).
#pragma once

#include <cstddef>

#include "common/KernelIsa.h"

namespace vek::wavenet::a2_fast::detail {

// Slack after the last frame of every block array and history ring: more
// than one packet of 16 floats and the step's two-float shifted loads.
inline constexpr size_t kTailFloats = 32;

// One layer over the n frames of a block.
struct LayerCall {
  // Tap k's run (tap 0 oldest): the layer input (K - 1 - k) * dilation
  // frames before frame i is at runs[k] + i * ch. A run may start at ring
  // slot 0, so the 3-channel step may read two floats before it (the ring's
  // guard frame).
  const float* const* runs;
  int kernel_size;  // 6 or 15
  // The layer's weights: conv [k * ch * ch + j * ch + o] (tap k, input j,
  // output o), conv bias, input mixin, 1x1 [j * ch + o], 1x1 bias.
  const float* conv;
  const float* conv_bias;
  const float* mixin;
  const float* w1x1;
  const float* b1x1;
  // 3 channels only: the same weights as lane patterns over frame-major
  // packets of KernelTable::lanes floats, laid out by the model: conv
  // [k][p][s], 1x1 [p][s], bias, mixin and 1x1 bias [p], with the lane masks
  // [p][s] (see a2_fast_kernels.cpp).
  const float* flat_conv;
  const float* flat_1x1;
  const float* flat_bias;
  const float* flat_mixin;
  const float* flat_b1;
  const float* masks;
  const float* cond;   // n conditioning samples
  const float* cond3;  // 3 channels: each sample three times (3n)
  float* head_sum;     // ch x n, added to
  float* residual;     // ch x n, updated in place
  int n;
};

// The head over n frames: out[i] = scale * (bias + sum over tap t ascending,
// channel c ascending of weights[t * ch + c] * runs[t][i * ch + c]).
struct HeadCall {
  const float* const* runs;  // 16 taps, tap 0 is 15 frames back
  const float* weights;      // [t * ch + c]
  float bias;
  float scale;
  float* out;  // n
  int n;
};

// The start of a block: condition = input, each sample three times into
// cond3 (3 channels), residual = rechannel * input, head_sum = 0.
struct InputCall {
  const float* in;
  const float* rechannel;  // ch
  float* condition;
  float* cond3;  // null for 8 channels
  float* residual;
  float* head_sum;
  int n;
};

struct KernelTable {
  // "native", or in a portable x86-64 build also "avx2" and "avx512".
  const char* name;
  // Floats per packet of the 3-channel lane patterns.
  int lanes;
  // Whether every multiply-add of this copy rounds once (x86 FMA, Arm):
  // then its samples are those of every other fused copy, bit for bit.
  bool fused;
  // [0]: 3 channels, [1]: 8 channels.
  void (*input[2])(const InputCall&);
  void (*layer[2])(const LayerCall&);
  void (*head[2])(const HeadCall&);
};

// The table of the copy for the picked instruction set; each copy defines
// its own as its CopyTable (common/KernelIsa.h).
const KernelTable& kernel_table();

}  // namespace vek::wavenet::a2_fast::detail

VEK_DECLARE_COPY_TABLE(vek::wavenet::a2_fast::detail::KernelTable)
