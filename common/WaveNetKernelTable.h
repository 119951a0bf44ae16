// The instruction-set-specific half of the WaveNet kernels: one table of
// register-blocked block kernels per instruction set, all with the same
// plain signature. WaveNetKernelsIsa.cpp defines a table in the namespace
// named by VEK_KERNEL_ISA; it can be compiled more than once with different
// target flags, and the instruction set picked at run time
// (common/KernelIsa.h) says which one models take.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "common/KernelIsa.h"

namespace Ravlin::kernels::detail {

// Operands of a block product: `count` products of `depth` packed weight
// columns (each paddedRows floats) against an input whose frame j is the
// column x + j * xStride (depth floats); product u takes its weights at
// w + u * wStep and its input at x + u * xStep (the taps of a convolution).
struct Source {
  const float* w;
  const float* x;
  ptrdiff_t xStride;
  size_t depth;
  size_t count;
  ptrdiff_t wStep;
  ptrdiff_t xStep;
};

// out(:, j) = sum over pre of W x(:, j) [+ bias] [+ sum over post of W x(:, j)]
//             [+ residual(:, j)] for the rows of one row block, j < n.
struct BlockCall {
  const Source* pre;
  size_t numPre;
  const float* bias;  // paddedRows floats, or null
  const Source* post;
  size_t numPost;
  const float* residual;  // or null
  ptrdiff_t residualStride;
  float* out;
  ptrdiff_t outStride;
  size_t n;
  size_t tailRows;  // valid rows of the padded packet
  bool spill;       // the padded packet may overwrite the next column's first rows
};

// One whole non-gated tanh layer step over n frames (PackedWaveNetLayer):
// convolution, bias, mixin of a one-row condition, fast tanh, head sum, 1x1,
// its bias and the residual, in one pass. Every block's column stride is the
// channel count C, the condition's is 1.
struct LayerCall {
  const float* w;      // the layer pack: see LayerPackVectors
  size_t kernelSize;   // taps K
  const float* hist;   // input column of the chunk's first frame
  ptrdiff_t tapStep;   // floats from one tap's input to the next (dilation x C)
  const float* cond;   // n condition values
  float* z;            // C x n activations (written)
  float* head;         // C x n (added to)
  float* out;          // C x n: 1x1 of z + bias + the input (written)
  size_t n;
};

using BlockFn = void (*)(const BlockCall&);
using LayerFn = void (*)(const LayerCall&);
using TanhHeadFn = void (*)(float* z, ptrdiff_t zStride, float* head, ptrdiff_t headStride, size_t rows, size_t n);

inline constexpr int kMaxFullPackets = 4;

// Channel counts with a kernel of their own for square products (depth =
// rows) over blocks whose column stride is the row count.
inline constexpr std::array<int, 9> kSquareSizes = {2, 3, 4, 6, 8, 12, 16, 24, 32};
// Channel counts that fill at most half a vector, run two columns at a time.
inline constexpr std::array<int, 3> kPairSizes = {4, 6, 8};
// Channel counts that may have a whole-layer kernel (KernelTable::layer).
inline constexpr std::array<int, 6> kLayerSizes = {2, 4, 6, 8, 12, 16};

// The layer pack of a C-channel layer with K taps for vectors of L lanes,
// F = L / C frames per vector: K C tap vectors (tap t, input channel i), the
// bias, the mixin, C 1x1 vectors (input channel i), the 1x1 bias. Lane l <
// F C of a vector holds the weight of output row l % C; the lanes above are 0.
// With C > L channels each of these entries is ceil(C / L) vectors, lane l < C
// holding row l's weight.
inline constexpr size_t LayerPackVectors(size_t channels, size_t kernelSize) {
  return kernelSize * channels + 3 + channels;
}

struct KernelTable {
  // The copy's name (IsaName): "native" (what the build targets), or in a
  // portable x86-64 build also "avx2" and "avx512" for the copies compiled
  // for them.
  const char* name;
  // Lane counts of the packet kinds: [0] one float, [1] quarter, [2] half,
  // [3] full width (kinds may coincide, e.g. quarter = half).
  int lanes[4];
  // block[f][k]: f full packets per column, then one packet of kind k (0: none).
  BlockFn block[kMaxFullPackets + 1][4];
  // square[i]: the one-block kernel for kSquareSizes[i] rows and depth, with
  // input column stride kSquareSizes[i]; null where the rows need more blocks.
  BlockFn square[kSquareSizes.size()];
  // pair[i]: for kPairSizes[i] rows and depth, two columns per vector of
  // pairLanes floats (weights packed as a column twice, then zeros), over
  // blocks whose column strides all equal the row count; null without one.
  int pairLanes;
  BlockFn pair[kPairSizes.size()];
  TanhHeadFn tanhAddHead;
  // layer[i]: the whole-layer kernel for kLayerSizes[i] channels, null
  // where this instruction set has none.
  LayerFn layer[kLayerSizes.size()];
};

// The table of the picked instruction set (common/KernelIsa.h: in a portable
// x86-64 build the AVX-512 copy, else the AVX2 and FMA copy, else the
// baseline one, as far as the CPU runs them). Models take it when their
// weights are packed.
const KernelTable& KernelTableForThisMachine();

// Every table this process can run, widest first; the last is the build's
// baseline. Allocates.
std::vector<const KernelTable*> KernelTablesForThisMachine();

// Tests and benchmarks: forces the instruction set of `table` (one of
// KernelTablesForThisMachine; null: the machine's pick again) for everything
// built from then on, the recurrent families included
// (detail::ForceIsaForTesting). Call it between loads, not while another
// thread loads a model.
void UseKernelTableForTesting(const KernelTable* table);

}  // namespace Ravlin::kernels::detail

VEK_DECLARE_COPY_TABLE(Ravlin::kernels::detail::KernelTable)
