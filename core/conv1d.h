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

#include <Eigen/Dense>

#include "core/ring_buffer.h"

namespace vek {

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
  // clears both. Allocates.
  void SetMaxBufferSize(int max_buffer_size_);
  // Streams num_frames (1..max_buffer_size) frames of input (in_channels
  // rows); the result is in the first num_frames columns of output.
  // Allocates nothing.
  void Process(const InputView& input, int num_frames);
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

private:
  // The taps side by side, out x (K in): column block k is weights[k].
  // Rebuilt whenever the weights may have changed (set_size_, set_weights_,
  // SetMaxBufferSize), so that the K tap products run as one.
  void stack_taps();
  Eigen::MatrixXf stacked_weights;
  // (K in) x max_buffer_size: the K tap views of a block, stacked.
  Eigen::MatrixXf stacked_input;
};

}  // namespace vek
