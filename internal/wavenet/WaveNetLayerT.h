// Building blocks of the compile-time-sized WaveNets: the dense block, the
// dilated convolution and the non-gated tanh layer, every size a template
// argument.
//
// Signal blocks are column-major float matrices, channels as rows and frames
// as columns; a chunk is at most 64 frames. The products run on the shared
// WaveNet kernels (common/WaveNetKernels.h), whose weight packs are made when
// the weights are loaded; the dilation is a run-time argument of the kernels,
// so every channel count is compiled once. Nothing here allocates once the
// weights are loaded, and nothing validates: the owning network keeps every
// write position and frame count within the bounds stated per function.
#pragma once

#include <cstddef>
#include <vector>

#include "common/Simd.h"

#include "common/WaveNetKernels.h"

namespace Ravlin {

constexpr size_t kWaveNetChunk = 64;
// Columns of a layer's history beyond its look-back: 25 chunks.
constexpr size_t kWaveNetHistoryBody = 1600;

namespace detail {
// The fixed-size storage of the compile-time WaveNets. Eigen aligns a
// fixed-size matrix to 16, 32 or 64 bytes as its unit is compiled with SSE,
// AVX or AVX-512, which would give these classes another layout in a host
// built with other flags than the library; storage that Eigen does not align,
// each member on a 64-byte boundary, has one layout everywhere. (A row vector
// is row-major, as Eigen makes it by default.)
template <int Rows, int Cols>
using WaveNetStorage =
    Eigen::Matrix<float, Rows, Cols, Eigen::DontAlign | ((Rows == 1 && Cols != 1) ? Eigen::RowMajor : Eigen::ColMajor)>;
}  // namespace detail

// y = W x (+ b) per frame. W: OutSize x InSize, column-major.
template <int InSize, int OutSize, bool HasBias>
class DenseLayerT {
public:
  // Consumes OutSize x InSize weights row by row (output index outermost),
  // then OutSize bias values when HasBias; leaves `it` after the last read.
  // Packs them for the kernels (allocates).
  void SetWeights(std::vector<float>::const_iterator& it) {
    for (int o = 0; o < OutSize; ++o)
      for (int i = 0; i < InSize; ++i) weights(o, i) = *it++;
    if constexpr (HasBias)
      for (int o = 0; o < OutSize; ++o) bias(o) = *it++;
    packed.Pack(OutSize, InSize, weights.data(), OutSize, HasBias ? bias.data() : nullptr);
  }

  // output = weights input (+ bias on every column), input.cols() frames.
  // Both blocks keep each column contiguous (a row-major 1 x n row does too);
  // output is written through the constant reference (Eigen's way of passing
  // writable expressions).
  template <typename In, typename Out>
  void Process(const Eigen::MatrixBase<In>& input, const Eigen::MatrixBase<Out>& output) const {
    auto& out = const_cast<Eigen::MatrixBase<Out>&>(output);
    eigen_assert((InSize == 1 || input.rowStride() == 1) && (OutSize == 1 || out.rowStride() == 1));
    packed.Apply(input.derived().data(), input.colStride(), nullptr, 0, out.derived().data(), out.colStride(),
                 static_cast<size_t>(input.cols()));
  }

  alignas(64) detail::WaveNetStorage<OutSize, InSize> weights = detail::WaveNetStorage<OutSize, InSize>::Zero();
  alignas(64) detail::WaveNetStorage<OutSize, 1> bias = detail::WaveNetStorage<OutSize, 1>::Zero();  // read only when HasBias
  kernels::PackedDense packed;  // weights and bias for the kernels, made by SetWeights
};

// Dilated causal convolution. weights[t] (OutChannels x InChannels) meets the
// frame (KernelSize - 1 - t) * Dilation frames before the current one, so
// tap 0 is the oldest and the last tap the current frame.
template <int InChannels, int OutChannels, int KernelSize, bool HasBias, int Dilation>
class Conv1DT {
public:
  // output(:, i) = sum_t weights[t] input(:, startPos - (K-1-t) D + i) (+ bias),
  // i < numFrames = output.cols(). Requires startPos >= (K-1) D and
  // startPos + numFrames <= input.cols().
  template <typename In, typename Out>
  void Process(const Eigen::MatrixBase<In>& input, const Eigen::MatrixBase<Out>& output, size_t startPos,
               size_t numFrames) const {
    auto& out = const_cast<Eigen::MatrixBase<Out>&>(output);
    const auto n = static_cast<Eigen::Index>(numFrames);
    const auto back = [&](int t) {
      return static_cast<Eigen::Index>(startPos) - static_cast<Eigen::Index>((KernelSize - 1 - t) * Dilation);
    };
    out.leftCols(n).noalias() = weights[0] * input.middleCols(back(0), n);
    for (int t = 1; t < KernelSize; ++t) out.leftCols(n).noalias() += weights[t] * input.middleCols(back(t), n);
    if constexpr (HasBias) out.leftCols(n).colwise() += bias;
  }

  std::vector<detail::WaveNetStorage<OutChannels, InChannels>> weights;  // KernelSize taps once loaded
  alignas(64) detail::WaveNetStorage<OutChannels, 1> bias = detail::WaveNetStorage<OutChannels, 1>::Zero();
};

// A history of NumChannels x Width floats. Eigen refuses fixed-size objects
// above 128 KiB, so the widest 16-channel histories get a fixed row count and a
// heap-allocated column count instead.
template <int NumChannels, int Width>
using HistoryMatrixT =
    std::conditional_t<(static_cast<size_t>(NumChannels) * Width * sizeof(float) <= 131072),
                       detail::WaveNetStorage<NumChannels, Width>, Eigen::Matrix<float, NumChannels, Eigen::Dynamic>>;

// One non-gated tanh layer: dilated convolution of its own input history,
// condition mixin, fast tanh, head sum, and the residual output written
// straight into the next layer's history.
template <int ConditionSize, int NumChannels, int KernelSize, int Dilation>
class WaveNetLayerT {
public:
  static_assert(KernelSize == 3, "the layer step is written for three taps");
  static_assert(ConditionSize == 1, "the condition is the model's input row");
  static constexpr int kReceptiveField = (KernelSize - 1) * Dilation;
  static constexpr int kHistoryWidth = static_cast<int>(kWaveNetHistoryBody) + kReceptiveField;
  using History = HistoryMatrixT<NumChannels, kHistoryWidth>;

  WaveNetLayerT() : history(History::Zero(NumChannels, kHistoryWidth)) {}
  WaveNetLayerT(const WaveNetLayerT&) = delete;
  WaveNetLayerT& operator=(const WaveNetLayerT&) = delete;

  // Consumes the convolution (by output channel, input channel, tap), its
  // bias, the condition mixin, the 1x1 weights and its bias, then packs the
  // layer for the kernels (allocates).
  void SetWeights(std::vector<float>::const_iterator& it) {
    using Tap = detail::WaveNetStorage<NumChannels, NumChannels>;
    static_assert(sizeof(Tap) == sizeof(float) * NumChannels * NumChannels, "taps lie back to back");
    conv.weights.assign(KernelSize, Tap::Zero());
    for (int o = 0; o < NumChannels; ++o)
      for (int i = 0; i < NumChannels; ++i)
        for (int t = 0; t < KernelSize; ++t) conv.weights[t](o, i) = *it++;
    for (int o = 0; o < NumChannels; ++o) conv.bias(o) = *it++;
    inputMixin.SetWeights(it);
    dense1x1.SetWeights(it);
    kernel.Pack(NumChannels, KernelSize, conv.weights[0].data(), NumChannels * NumChannels, NumChannels,
                conv.bias.data(), ConditionSize, inputMixin.weights.data(), NumChannels, dense1x1.weights.data(),
                NumChannels, dense1x1.bias.data());
  }

  // One step over numFrames (0..64) frames whose input stands in history
  // columns writePos .. writePos + numFrames - 1:
  //   z = tanh(conv(history at writePos) + inputMixin condition)
  //   headSum(:, 0..n-1) += z
  //   output(:, outputPos + j) = dense1x1 z(:, j) + history(:, writePos + j)
  // condition: 1 x n row; headSum: NumChannels x 64; output: the next layer's
  // history or the array's output block, NumChannels rows, with
  // outputPos + n <= its width. writePos is read, never moved.
  template <typename CondMap, typename HeadMatrix, typename OutMatrix>
  void Process(const Eigen::MatrixBase<CondMap>& condition, const Eigen::MatrixBase<HeadMatrix>& headSum,
               const Eigen::MatrixBase<OutMatrix>& output, size_t outputPos, size_t numFrames) {
    static_assert(HeadMatrix::RowsAtCompileTime == NumChannels && OutMatrix::RowsAtCompileTime == NumChannels);
    if (numFrames == 0) return;
    auto& head = const_cast<Eigen::MatrixBase<HeadMatrix>&>(headSum);
    auto& out = const_cast<Eigen::MatrixBase<OutMatrix>&>(output);
    kernel.Step(history.data() + writePos * NumChannels, NumChannels, Dilation, condition.derived().data(),
                ConditionSize, activations.data(), NumChannels, head.derived().data(), head.colStride(),
                out.derived().data() + static_cast<ptrdiff_t>(outputPos) * out.colStride(), out.colStride(),
                numFrames);
  }

  // Advances past a chunk of n frames and, when a full chunk would no longer
  // fit, moves the look-back to the front of the history.
  void Advance(size_t n) {
    writePos += n;
    if (writePos + kWaveNetChunk > static_cast<size_t>(kHistoryWidth)) {
      constexpr size_t R = kReceptiveField;
      // Source starts after column 1536, destination ends before column R <= 1024.
      std::copy_n(history.data() + (writePos - R) * NumChannels, R * NumChannels, history.data());
      writePos = R;
    }
  }

  // Copies column writePos over the look-back before it: the layer then sees
  // that frame as its whole past.
  void FillLookBack() {
    const float* src = history.data() + writePos * NumChannels;
    for (size_t r = 1; r <= static_cast<size_t>(kReceptiveField); ++r) {
      std::copy_n(src, NumChannels, history.data() + (writePos - r) * NumChannels);
    }
  }

  Conv1DT<NumChannels, NumChannels, KernelSize, true, Dilation> conv;
  DenseLayerT<ConditionSize, NumChannels, false> inputMixin;
  DenseLayerT<NumChannels, NumChannels, true> dense1x1;
  alignas(64) detail::WaveNetStorage<NumChannels, 64> activations = detail::WaveNetStorage<NumChannels, 64>::Zero();
  alignas(64) History history;  // NumChannels x (1600 + (KernelSize - 1) Dilation), frames in time order
  size_t writePos = 0;
  kernels::PackedWaveNetLayer kernel;  // conv, bias, mixin and 1x1 packed by SetWeights
};

}  // namespace Ravlin
