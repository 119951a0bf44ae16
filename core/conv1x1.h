// Per-frame channel mixing: output(t) = W input(t) + bias, optionally with
// channel groups, and a per-channel form when in = groups = out. No history.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>

#include "common/WaveNetKernels.h"

namespace vek {

class BufferPlan;
using weights_it = std::vector<float>::iterator;

namespace detail {

// out (= or +=) lhs * rhs without heap allocation. Eigen's blocked product
// takes its packing buffers from the stack only while each stays under
// EIGEN_STACK_ALLOCATION_LIMIT (128 KiB) and from the heap beyond that, so
// the product runs in pieces of at most 64 rows x 256 depth x 64 columns
// (64 KiB per buffer).
enum class Accumulate { No, Yes };

template <typename Out, typename Lhs, typename Rhs>
void product(Out&& out, const Lhs& lhs, const Rhs& rhs, Accumulate accumulate) {
  constexpr Eigen::Index kRows = 64, kDepth = 256, kCols = 64;
  const Eigen::Index rows = lhs.rows(), depth = lhs.cols(), cols = rhs.cols();
  if (rows <= kRows && depth <= kDepth && cols <= kCols) {
    if (accumulate == Accumulate::Yes)
      out.noalias() += lhs * rhs;
    else
      out.noalias() = lhs * rhs;
    return;
  }
  if (accumulate == Accumulate::No) out.setZero();
  for (Eigen::Index c = 0; c < cols; c += kCols) {
    const Eigen::Index nc = std::min(kCols, cols - c);
    for (Eigen::Index r = 0; r < rows; r += kRows) {
      const Eigen::Index nr = std::min(kRows, rows - r);
      for (Eigen::Index k = 0; k < depth; k += kDepth) {
        const Eigen::Index nk = std::min(kDepth, depth - k);
        out.block(r, c, nr, nc).noalias() += lhs.block(r, k, nr, nk) * rhs.block(k, c, nk, nc);
      }
    }
  }
}

}  // namespace detail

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
  // Repacks the weights for the register-blocked product; set_weights_ and
  // SetMaxBufferSize call it, so only a caller that edits `weight` or `bias`
  // in between needs to. Allocates.
  void pack();
  // Values set_weights_ reads.
  int64_t get_num_weights() const;
  int64_t get_in_channels() const { return is_depthwise ? channels : weight.cols(); }
  int64_t get_out_channels() const { return is_depthwise ? channels : weight.rows(); }

  // output becomes out_channels x max_buffer_size (contents unset); repacks
  // the weights. Allocates.
  void SetMaxBufferSize(int max_buffer_size);
  // output (out_channels x frames, contents unset) for an owner that sizes
  // itself through a BufferPlan; does not repack.
  void plan_buffers(BufferPlan& plan);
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

  // The general form's weight and bias, packed for the register-blocked
  // product (one register block for the usual channel counts).
  Ravlin::kernels::PackedDense packed;

private:
  template <typename Out>
  void mix(const InputView& input, int num_frames, Out&& out) const;
};

}  // namespace vek
