/*
 * Mixes the channels of each frame through a dense, grouped or per-channel weight set. The general
 * form keeps its weights twice: in the editable matrix, which process reads through mix, and in a
 * packed copy, which process_ reads, so an edit to weight or bias reaches process_ only after
 * pack(). The output matrix has to be sized before process_ writes into it, while process builds
 * its own result.
 */
#include "core/conv1x1.h"

#include "core/buffer_plan.h"

#include <stdexcept>
#include <string>

namespace vek {

namespace detail {
// Shared by Conv1x1 and Conv1D. A group count of 0 or less is refused with
// the same message (no count is "divisible" by it).
void check_groups(int in_channels, int out_channels, int num_groups) {
  if (num_groups <= 0 || in_channels % num_groups != 0)
    throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                             std::to_string(num_groups) + ")");
  if (out_channels % num_groups != 0)
    throw std::runtime_error("out_channels (" + std::to_string(out_channels) + ") must be divisible by numGroups (" +
                             std::to_string(num_groups) + ")");
  // Still needed after the two tests above: -4 % 2 is 0, so a negative multiple passes both.
  if (in_channels < 0 || out_channels < 0)
    throw std::runtime_error("channel counts must not be negative (in_channels " + std::to_string(in_channels) +
                             ", out_channels " + std::to_string(out_channels) + ")");
}
}  // namespace detail

Conv1x1::Conv1x1(int in_channels, int out_channels, bool bias_, int num_groups_) {
  detail::check_groups(in_channels, out_channels, num_groups_);
  num_groups = num_groups_;
  // With 8 in, 8 out and 8 groups, 8 weights replace an 8 x 8 matrix; 8 in, 16 out and 8 groups
  // stays in the general form.
  is_depthwise = in_channels == num_groups_ && out_channels == num_groups_;
  has_bias = bias_;
  if (is_depthwise) {
    channels = in_channels;
    depthwise_weights.setZero(in_channels);
  } else {
    // The zeros matter beyond start-up: set_weights_ writes only the group blocks, and the product
    // runs over the whole matrix.
    weight.setZero(out_channels, in_channels);
  }
  if (bias_ && out_channels != 0) bias.setZero(out_channels);
  pack();
}

void Conv1x1::pack() {
  if (is_depthwise) return;
  packed.Pack(static_cast<size_t>(weight.rows()), static_cast<size_t>(weight.cols()), weight.data(), weight.rows(),
              bias.size() > 0 ? bias.data() : nullptr);
}

void Conv1x1::set_weights_(weights_it& weights) {
  if (is_depthwise) {
    for (int c = 0; c < channels; ++c) depthwise_weights(c) = *weights++;
  } else {
    // With 4 outputs, 6 inputs and 2 groups, og is 2 and ig is 3: group 1 fills rows 2 to 3 of
    // columns 3 to 5, and 12 values are read in all, matching 4 * 6 / 2 in get_num_weights.
    const int64_t og = weight.rows() / num_groups;
    const int64_t ig = weight.cols() / num_groups;
    for (int g = 0; g < num_groups; ++g)
      for (int64_t o = g * og; o < (g + 1) * og; ++o)
        for (int64_t i = g * ig; i < (g + 1) * ig; ++i) weight(o, i) = *weights++;
  }
  for (int64_t o = 0; o < bias.size(); ++o) bias(o) = *weights++;
  pack();
}

int64_t Conv1x1::get_num_weights() const {
  const int64_t w = is_depthwise ? channels : weight.rows() * weight.cols() / num_groups;
  return w + bias.size();
}

void Conv1x1::SetMaxBufferSize(int max_buffer_size) {
  BufferPlan::apply(*this, max_buffer_size, "Conv1x1");
  pack();
}

void Conv1x1::plan_buffers(BufferPlan& plan) { plan.matrix(output, get_out_channels(), 0, BufferPlan::Fill::Keep); }

template <typename Out>
void Conv1x1::mix(const InputView& input, int num_frames, Out&& out) const {
  const auto in = input.leftCols(num_frames);
  if (is_depthwise)
    out = depthwise_weights.asDiagonal() * in;
  else if (weight.cols() == 1)
    out.noalias() = weight.col(0) * in.row(0);  // one input: an outer product, no blocked product
  else
    detail::product(out, weight, in, detail::Accumulate::No);
  if (bias.size() > 0) out.colwise() += bias;
}

void Conv1x1::process_(const InputView& input, int num_frames) {
  // pack() leaves packed unfilled for the depthwise form, so that form has to go through mix.
  if (is_depthwise || num_frames <= 0) {
    mix(input, num_frames, output.leftCols(num_frames));
    return;
  }
  // W x + bias per frame, read straight from the view (its column stride).
  packed.Apply(input.data(), input.outerStride(), nullptr, 0, output.data(), output.rows(),
               static_cast<size_t>(num_frames));
}

Eigen::MatrixXf Conv1x1::process(const Eigen::MatrixXf& input, int num_frames) const {
  Eigen::MatrixXf result(get_out_channels(), num_frames);
  mix(input, num_frames, result);
  return result;
}

}  // namespace vek
