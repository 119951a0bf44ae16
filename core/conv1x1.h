// Per-frame channel mixing: output(t) = W input(t) + bias, optionally with
// channel groups, and a per-channel form when in = groups = out. No history.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace vek {

using weights_it = std::vector<float>::iterator;

class Conv1x1 {
public:
  // A view of rows of a taller matrix (any column stride), read in place.
  using InputView = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

  // Throws std::runtime_error when in_channels or out_channels is not a
  // positive multiple of num_groups (the in_channels test first).
  Conv1x1(int in_channels, int out_channels, bool bias, int num_groups);

  // Weight order: per output row (groups in order), the inputs of its group;
  // then the biases. Advances `weights` past what it read.
  void set_weights_(weights_it& weights);
  // Values set_weights_ reads.
  int64_t get_num_weights() const;
  int64_t get_in_channels() const { return is_depthwise ? channels : weight.cols(); }
  int64_t get_out_channels() const { return is_depthwise ? channels : weight.rows(); }

  // output becomes out_channels x max_buffer_size (contents unset). Allocates.
  void SetMaxBufferSize(int max_buffer_size);
  // Writes the first num_frames columns of output (num_frames <= the size
  // given to SetMaxBufferSize). Allocates nothing.
  void process_(const InputView& input, int num_frames);
  // The same computation into a new matrix; allocates.
  Eigen::MatrixXf process(const Eigen::MatrixXf& input, int num_frames) const;

  Eigen::MatrixXf weight;  // out x in; zero outside the group blocks
  Eigen::VectorXf depthwise_weights;
  bool is_depthwise = false;
  int channels = 0;
  Eigen::VectorXf bias;  // empty without bias
  int num_groups = 1;
  Eigen::MatrixXf output;  // out x max block
  bool has_bias = false;

private:
  template <typename Out>
  void mix(const InputView& input, int num_frames, Out&& out) const;
};

}  // namespace vek
