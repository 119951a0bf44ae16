// Register-blocked kernels for the WaveNet layer products, shared by every
// WaveNet in the library (the engine's compile-time and run-time-sized models,
// the core's general, slimmable and A2 roads).
//
// Signal blocks are column-major floats: one frame is one column of `rows`
// floats, and a block of n frames is n columns `stride` floats apart (the
// column stride). A kernel keeps a few output columns in registers, walks the
// depth of the product once, broadcasting one input value at a time and
// multiply-adding a packet of a weight column into each accumulator.
//
// Weights are repacked once, when a model is built (Pack: allocates, may
// throw std::bad_alloc), into column packets padded to the vector width; the
// kernel shape for the row count is picked at the same time. Apply and the
// free functions below allocate nothing, take no lock and never throw. The
// summation order inside a product is the kernels' own (taps in order, depth
// in order, fused multiply-adds where the hardware has them); the fast tanh
// gives exactly the bits of Ravlin::FastMath::Tanh on every path.
//
// Row counts 2, 3, 4, 6, 8, 12, 16, 24 and 32 run as one register block; any
// other count (1, 5, 33, 1024, ...) is split into blocks of whole packets and
// one padded block.
#pragma once

#include <cstddef>
#include <vector>

namespace Ravlin::kernels {

namespace detail {
struct KernelTable;
struct BlockCall;
struct LayerCall;
struct RowBlock {
  size_t firstRow;     // first output row of the block
  size_t paddedRows;   // rows of one packed weight column of the block
  size_t tailRows;     // valid rows of its padded last packet (0: no padded packet)
  int fullPackets;     // full-width packets per column
  int tail;            // padded packet kind (0: none)
};
}  // namespace detail

// A dense per-frame product, the form of every 1x1, mixin and rechannel:
//
//   out(:, j) = W in(:, j) [+ bias] [+ residual(:, j)]      j < n
//
// W: rows x depth.
class PackedDense {
public:
  PackedDense() = default;

  // W is column-major with column stride `ld` (>= rows); bias has `rows`
  // values or is null. Build time: allocates.
  void Pack(size_t rows, size_t depth, const float* W, ptrdiff_t ld, const float* bias);

  // in: depth x n (column stride inStride); residual: rows x n or null;
  // out: rows x n. out must not overlap in or residual.
  void Apply(const float* in, ptrdiff_t inStride, const float* residual, ptrdiff_t residualStride, float* out,
             ptrdiff_t outStride, size_t n) const;

  size_t Rows() const { return rows_; }
  size_t Depth() const { return depth_; }

private:
  friend class PackedConv;
  size_t rows_ = 0, depth_ = 0;
  bool hasBias_ = false;
  const detail::KernelTable* table_ = nullptr;
  void (*square_)(const detail::BlockCall&) = nullptr;  // kernel of this square size, if any
  void (*pair_)(const detail::BlockCall&) = nullptr;    // two-columns-per-vector kernel, if any
  std::vector<detail::RowBlock> blocks_;
  std::vector<float> weights_;  // per block: depth columns of paddedRows floats
  std::vector<float> bias_;     // per block: paddedRows floats
  std::vector<float> pairWeights_, pairBias_;  // each column twice per vector, for pair_
};

// A dilated causal convolution with its bias and an optional condition mixin,
// in one pass:
//
//   z(:, j) = sum_{t<K} W_t h(:, j - (K-1-t) D) [+ bias] [+ M c(:, j)]
//
// W_t: rows x depth (tap 0 the oldest, tap K-1 the current frame); M: rows x
// conditionSize. The bias is added after all taps, the mixin after the bias.
class PackedConv {
public:
  PackedConv() = default;

  // Tap t starts at taps + t * tapStride and is column-major with column
  // stride ld; bias (rows) and mixin (rows x conditionSize, column stride
  // mixinLd) may be null. Build time: allocates.
  void Pack(size_t rows, size_t depth, size_t kernelSize, const float* taps, ptrdiff_t tapStride, ptrdiff_t ld,
            const float* bias, size_t conditionSize, const float* mixin, ptrdiff_t mixinLd);

  // hist points at the history column of the chunk's first frame; the
  // (K-1) D columns before it hold the look-back (column stride histStride).
  // cond: conditionSize x n (column stride condStride), or null when packed
  // without a mixin. z: rows x n; it must not overlap hist or cond.
  void Apply(const float* hist, ptrdiff_t histStride, size_t dilation, const float* cond, ptrdiff_t condStride,
             float* z, ptrdiff_t zStride, size_t n) const;

  // z = T(z) in place with the fast tanh, then head += z (head may be null),
  // on Rows() x n blocks: TanhAddHead below on the kernels this convolution
  // was packed for.
  void TanhAddHead(float* z, ptrdiff_t zStride, float* head, ptrdiff_t headStride, size_t n) const;

  size_t Rows() const { return rows_; }
  size_t Depth() const { return depth_; }
  size_t KernelSize() const { return kernelSize_; }

private:
  size_t rows_ = 0, depth_ = 0, kernelSize_ = 0, conditionSize_ = 0;
  bool hasBias_ = false;
  const detail::KernelTable* table_ = nullptr;
  void (*square_)(const detail::BlockCall&) = nullptr;  // kernel of this square size, if any
  void (*pair_)(const detail::BlockCall&) = nullptr;    // two-columns-per-vector kernel, if any
  std::vector<detail::RowBlock> blocks_;
  std::vector<float> taps_;   // per block, per tap: depth columns of paddedRows floats
  std::vector<float> mixin_;  // per block: conditionSize columns of paddedRows floats
  std::vector<float> bias_;   // per block: paddedRows floats
  std::vector<float> pairTaps_, pairMixin_, pairBias_;  // each column twice per vector, for pair_
};

// z = T(z) in place with the fast tanh, then head += z (when head is not
// null): rows x n blocks with their column strides.
void TanhAddHead(float* z, ptrdiff_t zStride, float* head, ptrdiff_t headStride, size_t rows, size_t n);

// One non-gated tanh WaveNet layer over n frames:
//
//   z(:, j)      = T(sum_t W_t h(:, j - (K-1-t) D) + b + M c(:, j))
//   head(:, j)  += z(:, j)
//   out(:, j)    = W1x1 z(:, j) + b1x1 + h(:, j)
//
// Every block has `channels` rows; hist points at the chunk's first input
// column. Layers of 2, 4, 6, 8, 12 or 16 channels with a one-row condition,
// every column stride the channel count and the condition's 1, run as one
// pass over registers where the instruction set has a kernel for them (on
// x86 up to a vector's width of channels, several frames sharing a vector;
// on 64-bit Arm every one of these counts, a frame taking up to four
// vectors); otherwise,
// and for other operands, in three register-blocked passes (convolution with
// bias and mixin; activation and head sum; 1x1 with bias and residual). Both
// forms give the same bits.
class PackedWaveNetLayer {
public:
  PackedWaveNetLayer() = default;

  // Taps, bias and mixin as PackedConv::Pack (square: channels x channels);
  // the 1x1 weights (column stride w1x1Ld) and bias as PackedDense::Pack.
  // Build time: allocates.
  void Pack(size_t channels, size_t kernelSize, const float* taps, ptrdiff_t tapStride, ptrdiff_t ld,
            const float* bias, size_t conditionSize, const float* mixin, ptrdiff_t mixinLd, const float* w1x1,
            ptrdiff_t w1x1Ld, const float* b1x1);

  // head may be null (no head sum); out must not overlap hist, z or head.
  void Step(const float* hist, ptrdiff_t histStride, size_t dilation, const float* cond, ptrdiff_t condStride,
            float* z, ptrdiff_t zStride, float* head, ptrdiff_t headStride, float* out, ptrdiff_t outStride,
            size_t n) const;

  // Whether Step runs as one pass for blocks whose strides allow it.
  bool Fused() const { return layer_ != nullptr; }

  PackedConv conv;        // channels x channels taps, bias, mixin
  PackedDense dense1x1;   // channels x channels, bias

private:
  void (*layer_)(const detail::LayerCall&) = nullptr;
  std::vector<float> layerPack_;  // detail::LayerPackVectors vectors of the table's width
};

}  // namespace Ravlin::kernels
