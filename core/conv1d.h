// Causal dilated 1-D convolution over signal blocks (channels as rows, frames
// as columns, column-major), optionally grouped, with a per-channel form when
// in = groups = out. Streams: each block is appended to a private history
// from which the taps read earlier frames, so blocks of any size up to the
// maximum can follow each other.
//
//   output(t) = bias + sum_k W_k x(t - dilation (K - 1 - k))
//
// Tap 0 is the oldest frame, tap K - 1 the current one; frames before the
// first one after SetMaxBufferSize read as zeros.
//
// Lifecycle: set_size_ -> set_weights_ and SetMaxBufferSize (either order;
// both allocate) -> Process per block (allocates nothing).
#pragma once

#include <cstdint>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>

#include "common/WaveNetKernels.h"
#include "core/ring_buffer.h"

namespace vek {

class BufferPlan;
using weights_it = std::vector<float>::iterator;

class Conv1D {
public:
  using InputView = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

  Conv1D() = default;
  // Throws std::runtime_error, before changing anything, when in_channels or
  // out_channels is not a multiple of num_groups (the in_channels test
  // first). Zeroes every weight and the bias; leaves history and output alone.
  void set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation_, int num_groups_);
  // Weight order: per output channel (groups in order) the input channels of
  // its group, tap innermost; per channel its taps in the per-channel form;
  // then the biases. Advances `weights` past what it read.
  void set_weights_(weights_it& weights);
  // Note the argument order: dilation before the bias flag.
  void set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation_, bool do_bias,
                             int num_groups_, weights_it& weights);

  int64_t get_in_channels() const;
  int64_t get_out_channels() const;
  int64_t get_kernel_size() const;
  int64_t get_num_weights() const;

  // Sizes history and output for blocks of up to max_buffer_size frames and
  // clears both; repacks the weights. Allocates.
  void SetMaxBufferSize(int max_buffer_size_);
  // History (in_channels x (frames + 2 look-backs)) and output (out_channels
  // x frames), both zeroed, for an owner that sizes itself through a
  // BufferPlan; does not repack.
  void plan_buffers(BufferPlan& plan);
  // Streams num_frames (1..max_buffer_size) frames of input (in_channels
  // rows); the result is in the first num_frames columns of output. The
  // taps read the history in place (its column stride is in_channels), one
  // register-blocked pass over all taps and the bias. Allocates nothing.
  void Process(const InputView& input, int num_frames);
  // The history column of the block being processed (between the history's
  // Write and Advance); the look-back columns stand before it, in_channels
  // floats apart. For an owner that runs the taps in a pass of its own.
  const float* history_frame() const {
    return input_history.storage.data() + input_history.write_pos * input_history.storage.rows();
  }
  // Repacks the weights for the register-blocked product; set_size_,
  // set_weights_ and SetMaxBufferSize call it, so only a caller that edits
  // `weights` or `bias` in between needs to. Allocates.
  void pack();
  // Packs the general form's taps and bias into `target`, with `mixin`
  // (out rows x its columns, column-major) as a condition term of the same
  // pass when it is not null. Allocates.
  void pack_into(Ravlin::kernels::PackedConv& target, const Eigen::MatrixXf* mixin) const;
  // The same convolution between caller-held matrices, without the history:
  // output column output_start + c reads input columns input_start + c -
  // dilation (K - 1 - k); the caller supplies them from input_start -
  // dilation (K - 1) on.
  void process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output_, int64_t input_start, int64_t num_columns,
                int64_t output_start) const;

  std::vector<Eigen::MatrixXf> weights;            // K of out x in (general form)
  std::vector<Eigen::VectorXf> depthwise_weights;  // K of channels (per-channel form)
  bool is_depthwise = false;
  int channels = 0;
  Eigen::VectorXf bias;  // out, empty without bias
  int dilation = 1;
  int num_groups = 1;
  RingBuffer input_history;  // in_channels rows
  Eigen::MatrixXf output;    // out x max_buffer_size
  int max_buffer_size = 0;

  // The general form's taps and bias, packed for the register-blocked pass.
  Ravlin::kernels::PackedConv packed;
};

}  // namespace vek
