/*
 * Runs the convolution in two ways: Process streams blocks through input_history, while process_
 * works between matrices the caller holds and keeps no state. set_size_ chooses between
 * per-channel vectors and full out x in matrices, and the later methods branch on that choice
 * through is_depthwise. The weights and bias are the source; packed is a copy derived from them
 * that only the streaming general form reads, so a change to the weights must end in pack(),
 * whereas process_ sees it at once.
 */
#include "core/conv1d.h"

#include "core/buffer_plan.h"

#include "core/conv1x1.h"

#include <cmath>

namespace vek {

namespace detail {
void check_groups(int in_channels, int out_channels, int num_groups);  // conv1x1.cpp
}

void Conv1D::set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation_,
                       int num_groups_) {
  detail::check_groups(in_channels, out_channels, num_groups_);
  dilation = dilation_;
  num_groups = num_groups_;
  // A negative kernel size would turn into a huge unsigned count in the assigns below, so it
  // becomes zero taps.
  const int taps = kernel_size > 0 ? kernel_size : 0;
  // For example 4 in, 4 out and 4 groups take the per-channel form, as does 1, 1 and 1; 4 in, 8
  // out and 4 groups stay in the general form.
  is_depthwise = in_channels == num_groups_ && out_channels == num_groups_;
  weights.clear();
  depthwise_weights.clear();
  if (is_depthwise) {
    channels = in_channels;
    depthwise_weights.assign(taps, Eigen::VectorXf::Zero(in_channels));
  } else {
    channels = 0;
    weights.assign(taps, Eigen::MatrixXf::Zero(out_channels, in_channels));
  }
  if (do_bias)
    bias.setZero(out_channels);
  else
    bias.resize(0);
  pack();
}

void Conv1D::pack() {
  // pack_into reads weights[0], which neither of these cases has. Assigning an empty pack also
  // drops one left from an earlier shape.
  if (is_depthwise || get_kernel_size() < 1) {
    packed = Ravlin::kernels::PackedConv();
    return;
  }
  pack_into(packed, nullptr);
}

void Conv1D::pack_into(Ravlin::kernels::PackedConv& target, const Eigen::MatrixXf* mixin) const {
  const int64_t taps = get_kernel_size();
  // The taps one after another (each out x in, column-major), as the packer reads them.
  const int64_t out = weights[0].rows(), in = weights[0].cols();
  std::vector<float> stacked(static_cast<size_t>(taps * out * in));
  // With 2 out and 3 in, tap 1 starts at float 6 and tap 2 at float 12.
  for (int64_t k = 0; k < taps; ++k)
    Eigen::Map<Eigen::MatrixXf>(stacked.data() + k * out * in, out, in) = weights[k];
  target.Pack(static_cast<size_t>(out), static_cast<size_t>(in), static_cast<size_t>(taps), stacked.data(), out * in,
              out, bias.size() > 0 ? bias.data() : nullptr, mixin ? static_cast<size_t>(mixin->cols()) : 0,
              mixin ? mixin->data() : nullptr, out);
}

// The end of the list is not checked: get_num_weights() floats must remain at `it`.
void Conv1D::set_weights_(weights_it& it) {
  const int64_t taps = get_kernel_size();
  if (is_depthwise) {
    for (int c = 0; c < channels; ++c)
      for (int64_t k = 0; k < taps; ++k) depthwise_weights[k](c) = *it++;
  } else if (taps > 0) {
    // With 4 in, 6 out and 2 groups, og is 3 and ig is 2, so group 1 fills rows 3 to 5 of columns
    // 2 and 3. Entries outside the group blocks keep the zeros from set_size_, which is what lets
    // the full-matrix products give the grouped result.
    const int64_t og = weights[0].rows() / num_groups;
    const int64_t ig = weights[0].cols() / num_groups;
    for (int g = 0; g < num_groups; ++g)
      for (int64_t o = g * og; o < (g + 1) * og; ++o)
        for (int64_t i = g * ig; i < (g + 1) * ig; ++i)
          for (int64_t k = 0; k < taps; ++k) weights[k](o, i) = *it++;
  }
  for (int64_t o = 0; o < bias.size(); ++o) bias(o) = *it++;
  pack();
}

void Conv1D::set_size_and_weights_(int in_channels, int out_channels, int kernel_size, int dilation_, bool do_bias,
                                   int num_groups_, weights_it& it) {
  set_size_(in_channels, out_channels, kernel_size, do_bias, dilation_, num_groups_);
  set_weights_(it);
}

int64_t Conv1D::get_in_channels() const {
  if (is_depthwise) return channels;
  return weights.empty() ? 0 : weights[0].cols();
}

int64_t Conv1D::get_out_channels() const {
  if (is_depthwise) return channels;
  return weights.empty() ? 0 : weights[0].rows();
}

int64_t Conv1D::get_kernel_size() const {
  return is_depthwise ? static_cast<int64_t>(depthwise_weights.size()) : static_cast<int64_t>(weights.size());
}

int64_t Conv1D::get_num_weights() const {
  const int64_t taps = get_kernel_size();
  // The matrices also hold the zeros between groups, so the division leaves the weights actually
  // read: 6 out, 4 in, 3 taps and 2 groups give 36.
  const int64_t w =
      is_depthwise ? channels * taps : get_out_channels() * get_in_channels() * taps / num_groups;
  return w + bias.size();
}

void Conv1D::SetMaxBufferSize(int max_buffer_size_) {
  BufferPlan::apply(*this, max_buffer_size_, "Conv1D");
  pack();
}

void Conv1D::plan_buffers(BufferPlan& plan) {
  const int64_t taps = get_kernel_size();
  const int64_t lookback = taps >= 1 ? static_cast<int64_t>(dilation) * (taps - 1) : 0;
  plan.matrix(input_history.storage, get_in_channels(), 2 * lookback, BufferPlan::Fill::Zero);
  plan.matrix(output, get_out_channels(), 0, BufferPlan::Fill::Zero);
  if (plan.committing()) {
    max_buffer_size = plan.frames();
    input_history.max_lookback = lookback;
    input_history.max_buffer_size = plan.frames();
    // With 3 taps and dilation 4 the look-back is 8: the first block starts at column 8 and its
    // oldest tap reads from the zeroed column 0.
    input_history.write_pos = lookback;
  }
}

void Conv1D::Process(const InputView& input, int num_frames) {
  input_history.Write(input, num_frames);
  auto out = output.leftCols(num_frames);
  const int64_t taps = get_kernel_size();
  if (is_depthwise) {
    // The taps accumulate into output, which still holds the previous block.
    out.setZero();
    for (int64_t k = 0; k < taps; ++k) {
      const auto block = input_history.Read(num_frames, static_cast<int64_t>(dilation) * (taps - 1 - k));
      const Eigen::VectorXf& w = depthwise_weights[k];
      for (int t = 0; t < num_frames; ++t)
        for (int c = 0; c < channels; ++c) out(c, t) = std::fma(w(c), block(c, t), out(c, t));
    }
    if (bias.size() > 0) out.colwise() += bias;
  } else if (taps > 0) {
    // sum_k W_k x(t - d (K - 1 - k)) + bias, the taps read in place.
    packed.Apply(history_frame(), input_history.storage.rows(), static_cast<size_t>(dilation), nullptr, 0,
                 output.data(), output.rows(), static_cast<size_t>(num_frames));
  } else {
    out.setZero();
    if (bias.size() > 0) out.colwise() += bias;
  }
  // Must follow the taps, since history_frame() is computed from write_pos and would otherwise
  // point past this block.
  input_history.Advance(num_frames);
}

// Input and output_ need separate storage where their columns overlap, because later taps read the
// input after tap 0 has written its result.
void Conv1D::process_(const Eigen::MatrixXf& input, Eigen::MatrixXf& output_, int64_t input_start,
                      int64_t num_columns, int64_t output_start) const {
  const int64_t taps = get_kernel_size();
  auto out = output_.middleCols(output_start, num_columns);
  for (int64_t k = 0; k < taps; ++k) {
    // With 3 taps, dilation 2 and input_start 4, the taps start at input columns 0, 2 and 4.
    const auto in = input.middleCols(input_start - static_cast<int64_t>(dilation) * (taps - 1 - k), num_columns);
    if (is_depthwise) {
      // The first tap overwrites, so the output columns need no clearing beforehand.
      if (k == 0)
        out = depthwise_weights[k].asDiagonal() * in;
      else
        out += depthwise_weights[k].asDiagonal() * in;
    } else {
      detail::product(out, weights[k], in, k == 0 ? detail::Accumulate::No : detail::Accumulate::Yes);
    }
  }
  if (bias.size() > 0) out.colwise() += bias;
}

}  // namespace vek
