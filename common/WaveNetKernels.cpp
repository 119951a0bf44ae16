// Packing and dispatch of the WaveNet kernels; the register-blocked loops
// themselves are in WaveNetKernelsIsa.cpp.
#include "common/WaveNetKernels.h"

#include <algorithm>

#include "common/Simd.h"
#include "common/WaveNetKernelTable.h"

namespace Ravlin::kernels {

// Each copy of WaveNetKernelsIsa.cpp defines its CopyTable in its own
// namespace. Only that function leaves the copies compiled for wider
// instruction sets: their loops never run on a CPU without those instructions.
namespace detail {

// Tests IsaRunnable before asking for a copy's table, so the result holds only tables whose code
// this CPU can execute, in the order of kIsasWidestFirst. The pointers also serve as identities:
// UseKernelTableForTesting compares addresses, so it must be given one of these pointers rather
// than a pointer to a copied table.
std::vector<const KernelTable*> KernelTablesForThisMachine() {
  std::vector<const KernelTable*> tables;
  for (Isa isa : kIsasWidestFirst) {
    if (IsaRunnable(isa)) tables.push_back(&CopyTableFor<KernelTable>(isa));
  }
  return tables;
}

const KernelTable& KernelTableForThisMachine() { return PickedTable<KernelTable>(); }

void UseKernelTableForTesting(const KernelTable* table) {
  if (!table) {
    ForceIsaForTesting(std::nullopt);
    return;
  }
  // Maps the pointer back to its instruction set by address and forces that set. A pointer that
  // matches no runnable table falls out of the loop and leaves the current pick as it was.
  for (Isa isa : kIsasWidestFirst) {
    if (IsaRunnable(isa) && &CopyTableFor<KernelTable>(isa) == table) {
      ForceIsaForTesting(isa);
      return;
    }
  }
}

}  // namespace detail

namespace {

using detail::BlockCall;
using detail::LayerCall;
using detail::KernelTable;
using detail::RowBlock;
using detail::Source;

// Rows in blocks of at most four full packets. The rows that do not fill a
// full packet go into one padded packet of the narrowest kind that holds
// them; the block holding it comes first, so that its padding lanes, which
// may be stored into the first rows of the next column, are overwritten by
// the blocks after it.
std::vector<RowBlock> PlanRows(size_t rows, const KernelTable& table) {
  // Example with 4, 8 and 16 lanes for quarter, half and full: 70 rows give 4 full packets and 6
  // rows over. Those 6 take a half packet, so the first block has firstRow 64, tailRows 6 and
  // paddedRows 8, and the second covers rows 0 to 63. With 33 rows there is one block of 2 full
  // packets and a quarter packet: tailRows 1, paddedRows 36.
  const auto full = static_cast<size_t>(table.lanes[3]);
  const size_t packets = rows / full;
  const size_t rem = rows % full;
  int tail = 0;
  if (rem != 0) {
    tail = 3;
    // Starts at kind 1 because 0 stands for "no tail", so even a single leftover row takes a
    // quarter packet. Where two kinds have the same width, the lower index wins.
    for (int k = 1; k <= 3; ++k) {
      if (static_cast<size_t>(table.lanes[k]) >= rem) {
        tail = k;
        break;
      }
    }
  }
  constexpr auto kMax = static_cast<size_t>(detail::kMaxFullPackets);
  std::vector<RowBlock> blocks;
  const size_t whole = packets / kMax;  // blocks of kMax full packets
  const size_t left = packets % kMax;
  // Skipped when the rows are an exact multiple of four full packets, and also for zero rows,
  // which then give an empty plan.
  if (left != 0 || tail != 0) {
    RowBlock b;
    b.firstRow = whole * kMax * full;
    b.fullPackets = static_cast<int>(left);
    b.tail = tail;
    b.tailRows = tail != 0 ? rem : 0;
    b.paddedRows = left * full + (tail != 0 ? static_cast<size_t>(table.lanes[tail]) : 0);
    blocks.push_back(b);
  }
  for (size_t k = 0; k < whole; ++k) {
    RowBlock b;
    b.firstRow = k * kMax * full;
    b.fullPackets = static_cast<int>(kMax);
    b.tail = 0;
    b.tailRows = 0;
    b.paddedRows = kMax * full;
    blocks.push_back(b);
  }
  return blocks;
}

detail::BlockFn SquareKernel(size_t rows, size_t depth, const std::vector<RowBlock>& blocks,
                             const KernelTable& table) {
  // The square kernels have both rows and depth compiled in and are called once for the whole
  // product, so a plan of several blocks cannot use them. A null result sends Apply to the general
  // block kernels.
  if (rows != depth || blocks.size() != 1) return nullptr;
  for (size_t i = 0; i < detail::kSquareSizes.size(); ++i) {
    if (static_cast<size_t>(detail::kSquareSizes[i]) == rows) return table.square[i];
  }
  return nullptr;
}

detail::BlockFn PairKernel(size_t rows, size_t depth, const KernelTable& table) {
  // A pairLanes of 0 marks a table without pair kernels; otherwise it is the vector width that the
  // pair weights are packed to.
  if (rows != depth || table.pairLanes == 0) return nullptr;
  for (size_t i = 0; i < detail::kPairSizes.size(); ++i) {
    if (static_cast<size_t>(detail::kPairSizes[i]) == rows) return table.pair[i];
  }
  return nullptr;
}

// `count` columns of the rows x count matrix W (column stride ld), each
// twice in a vector of `lanes` floats, the rest zero.
void AppendPairColumns(std::vector<float>& dst, size_t rows, size_t count, const float* W, ptrdiff_t ld,
                       size_t lanes) {
  // Needs 2 * rows <= lanes, or the unsigned count of padding zeros would wrap. The largest pair
  // size, 8, just fills 16 lanes; 6 rows give 6 + 6 weights and 4 zeros.
  for (size_t i = 0; i < count; ++i) {
    const float* col = W + static_cast<ptrdiff_t>(i) * ld;
    dst.insert(dst.end(), col, col + rows);
    dst.insert(dst.end(), col, col + rows);
    dst.insert(dst.end(), lanes - 2 * rows, 0.0f);
  }
}

size_t ValidRows(const RowBlock& b, const KernelTable& table) {
  // Counts the rows of the block that exist in the caller's matrix, as opposed to paddedRows: 2
  // full packets of 16 and tailRows 1 give 33, where paddedRows is 36.
  return static_cast<size_t>(b.fullPackets) * static_cast<size_t>(table.lanes[3]) + b.tailRows;
}

// Appends `depth` columns of block b of the rows x depth matrix W (column
// stride ld), each padded to b.paddedRows with zeros.
void AppendColumns(std::vector<float>& dst, const RowBlock& b, size_t valid, size_t depth, const float* W,
                   ptrdiff_t ld) {
  for (size_t i = 0; i < depth; ++i) {
    const float* col = W + static_cast<ptrdiff_t>(i) * ld + static_cast<ptrdiff_t>(b.firstRow);
    // Only the valid rows are read from W, since reading paddedRows of them could run past the end
    // of the last column. The zeros appended next fill the lanes that have no output row.
    dst.insert(dst.end(), col, col + valid);
    dst.insert(dst.end(), b.paddedRows - valid, 0.0f);
  }
}

void AppendBias(std::vector<float>& dst, const RowBlock& b, size_t valid, const float* bias) {
  dst.insert(dst.end(), bias + b.firstRow, bias + b.firstRow + valid);
  dst.insert(dst.end(), b.paddedRows - valid, 0.0f);
}

}  // namespace

// ---------------------------------------------------------------------------

void PackedDense::Pack(size_t rows, size_t depth, const float* W, ptrdiff_t ld, const float* bias) {
  // The table is kept with the weights because its lane counts decide their layout. Apply has to
  // use this same table even if another instruction set is picked later.
  table_ = &detail::KernelTableForThisMachine();
  rows_ = rows;
  depth_ = depth;
  hasBias_ = bias != nullptr;
  // The plan comes first: the square kernel is chosen from it, and the weights are appended in its
  // block order, which Apply walks again.
  blocks_ = PlanRows(rows, *table_);
  square_ = SquareKernel(rows, depth, blocks_, *table_);
  pair_ = PairKernel(rows, depth, *table_);
  weights_.clear();
  bias_.clear();
  for (const RowBlock& b : blocks_) {
    const size_t valid = ValidRows(b, *table_);
    AppendColumns(weights_, b, valid, depth, W, ld);
    if (hasBias_) AppendBias(bias_, b, valid, bias);
  }
  pairWeights_.clear();
  pairBias_.clear();
  // The pair packing is added to the block packing, not put in its place, because the strides that
  // decide between them are known only in Apply.
  if (pair_) {
    const auto lanes = static_cast<size_t>(table_->pairLanes);
    AppendPairColumns(pairWeights_, rows, depth, W, ld, lanes);
    // The bias is packed as a matrix of one column, so the column stride passed here has no
    // effect.
    if (hasBias_) AppendPairColumns(pairBias_, rows, 1, bias, static_cast<ptrdiff_t>(rows), lanes);
  }
}

void PackedDense::Apply(const float* in, ptrdiff_t inStride, const float* residual, ptrdiff_t residualStride,
                        float* out, ptrdiff_t outStride, size_t n) const {
  if (n == 0 || rows_ == 0) return;
  const auto R = static_cast<ptrdiff_t>(rows_);
  // The pair kernel steps through input, residual and output by the row count and ignores the
  // strides in the call, so each of them must equal it. The residual's stride matters only when
  // there is a residual. tailRows and spill stay zero, as this kernel masks its loads and stores
  // instead.
  if (pair_ && inStride == R && outStride == R && (!residual || residualStride == R)) {
    const Source src{pairWeights_.data(), in, inStride, depth_, 1, 0, 0};
    BlockCall call{};
    call.pre = &src;
    call.numPre = 1;
    call.bias = hasBias_ ? pairBias_.data() : nullptr;
    call.residual = residual;
    call.residualStride = residualStride;
    call.out = out;
    call.outStride = outStride;
    call.n = n;
    pair_(call);
    return;
  }
  // Both pointers move through the packed data in step with blocks_, each block starting where the
  // one before it ended.
  const float* w = weights_.data();
  const float* bias = bias_.data();
  for (const RowBlock& b : blocks_) {
    const auto first = static_cast<ptrdiff_t>(b.firstRow);
    const Source src{w, in, inStride, depth_, 1, 0, 0};
    BlockCall call{};
    call.pre = &src;
    call.numPre = 1;
    call.bias = hasBias_ ? bias : nullptr;
    // The row offset is added only to a real residual; a null pointer has to reach the kernel as
    // null, which is how it knows there is nothing to add.
    call.residual = residual ? residual + first : nullptr;
    call.residualStride = residualStride;
    call.out = out + first;
    call.outStride = outStride;
    call.n = n;
    call.tailRows = b.tailRows;
    // With contiguous columns the padding lanes land on the next column's first rows, which are
    // stored later. With a wider stride they would land in the gap between columns, which belongs
    // to the caller, so the tail is then written partially.
    call.spill = outStride == static_cast<ptrdiff_t>(rows_);
    // Only the input stride is compiled into the square kernel. It takes the output and residual
    // strides from the call, so those may differ from the row count.
    const bool square = square_ && inStride == static_cast<ptrdiff_t>(rows_);
    (square ? square_ : table_->block[b.fullPackets][b.tail])(call);
    // Steps over paddedRows, not the valid rows, because the packed columns include their zeros.
    w += depth_ * b.paddedRows;
    if (hasBias_) bias += b.paddedRows;
  }
}

// ---------------------------------------------------------------------------

void PackedConv::Pack(size_t rows, size_t depth, size_t kernelSize, const float* taps, ptrdiff_t tapStride,
                      ptrdiff_t ld, const float* bias, size_t conditionSize, const float* mixin, ptrdiff_t mixinLd) {
  table_ = &detail::KernelTableForThisMachine();
  rows_ = rows;
  depth_ = depth;
  kernelSize_ = kernelSize;
  // Without a mixin the condition size is recorded as 0, whatever the caller passed. Apply then
  // sets numPost to 0 and the condition pointer is not read.
  conditionSize_ = mixin ? conditionSize : 0;
  hasBias_ = bias != nullptr;
  blocks_ = PlanRows(rows, *table_);
  square_ = SquareKernel(rows, depth, blocks_, *table_);
  pair_ = PairKernel(rows, depth, *table_);
  taps_.clear();
  mixin_.clear();
  bias_.clear();
  for (const RowBlock& b : blocks_) {
    const size_t valid = ValidRows(b, *table_);
    // All taps of one block lie next to each other, before the taps of the next block, so a kernel
    // gets from tap to tap with a single constant step of depth * paddedRows floats.
    for (size_t t = 0; t < kernelSize; ++t) {
      AppendColumns(taps_, b, valid, depth, taps + static_cast<ptrdiff_t>(t) * tapStride, ld);
    }
    if (conditionSize_ != 0) AppendColumns(mixin_, b, valid, conditionSize_, mixin, mixinLd);
    if (hasBias_) AppendBias(bias_, b, valid, bias);
  }
  pairTaps_.clear();
  pairMixin_.clear();
  pairBias_.clear();
  if (pair_) {
    const auto lanes = static_cast<size_t>(table_->pairLanes);
    for (size_t t = 0; t < kernelSize; ++t) {
      AppendPairColumns(pairTaps_, rows, depth, taps + static_cast<ptrdiff_t>(t) * tapStride, ld, lanes);
    }
    if (conditionSize_ != 0) AppendPairColumns(pairMixin_, rows, conditionSize_, mixin, mixinLd, lanes);
    if (hasBias_) AppendPairColumns(pairBias_, rows, 1, bias, static_cast<ptrdiff_t>(rows), lanes);
  }
}

void PackedConv::Apply(const float* hist, ptrdiff_t histStride, size_t dilation, const float* cond,
                       ptrdiff_t condStride, float* z, ptrdiff_t zStride, size_t n) const {
  if (n == 0 || rows_ == 0) return;
  const float* w = taps_.data();
  const float* m = mixin_.data();
  const float* bias = bias_.data();
  // Example: 3 taps, dilation 4 and a stride of 8 give a step of 32 floats, so the oldest tap
  // starts 64 floats before hist.
  const ptrdiff_t tapStep = static_cast<ptrdiff_t>(dilation) * histStride;
  // Tap 0 reads (K-1) D frames back, each later tap D frames later.
  const float* oldest = hist - static_cast<ptrdiff_t>(kernelSize_ - 1) * tapStep;
  const auto R = static_cast<ptrdiff_t>(rows_);
  // The condition's stride is not tested, because the pair kernel reads the mixin's depth and
  // stride from its Source.
  if (pair_ && histStride == R && zStride == R) {
    const auto lanes = static_cast<ptrdiff_t>(table_->pairLanes);
    // One tap takes depth vectors in the pair packing, so the weight step is depth * lanes, for
    // example 6 * 16 = 96 floats.
    const Source taps{pairTaps_.data(), oldest, histStride, depth_, kernelSize_, static_cast<ptrdiff_t>(depth_) * lanes,
                      tapStep};
    const Source mix{pairMixin_.data(), cond, condStride, conditionSize_, 1, 0, 0};
    BlockCall call{};
    call.pre = &taps;
    call.numPre = 1;
    call.bias = hasBias_ ? pairBias_.data() : nullptr;
    call.post = &mix;
    call.numPost = conditionSize_ != 0 ? 1 : 0;
    call.out = z;
    call.outStride = zStride;
    call.n = n;
    pair_(call);
    return;
  }
  for (const RowBlock& b : blocks_) {
    const auto first = static_cast<ptrdiff_t>(b.firstRow);
    const auto tapFloats = static_cast<ptrdiff_t>(depth_ * b.paddedRows);
    const Source taps{w, oldest, histStride, depth_, kernelSize_, tapFloats, tapStep};
    // Filled in even without a mixin; numPost decides whether the kernel looks at it.
    const Source mix{m, cond, condStride, conditionSize_, 1, 0, 0};
    BlockCall call{};
    call.pre = &taps;
    call.numPre = 1;
    call.bias = hasBias_ ? bias : nullptr;
    call.post = &mix;
    call.numPost = conditionSize_ != 0 ? 1 : 0;
    call.out = z + first;
    call.outStride = zStride;
    call.n = n;
    call.tailRows = b.tailRows;
    call.spill = zStride == static_cast<ptrdiff_t>(rows_);
    const bool square = square_ && histStride == static_cast<ptrdiff_t>(rows_);
    (square ? square_ : table_->block[b.fullPackets][b.tail])(call);
    w += static_cast<ptrdiff_t>(kernelSize_) * tapFloats;
    if (conditionSize_ != 0) m += conditionSize_ * b.paddedRows;
    if (hasBias_) bias += b.paddedRows;
  }
}

// ---------------------------------------------------------------------------

void PackedConv::TanhAddHead(float* z, ptrdiff_t zStride, float* head, ptrdiff_t headStride, size_t n) const {
  if (n == 0 || rows_ == 0) return;
  table_->tanhAddHead(z, zStride, head, headStride, rows_, n);
}

void PackedWaveNetLayer::Pack(size_t channels, size_t kernelSize, const float* taps, ptrdiff_t tapStride,
                              ptrdiff_t ld, const float* bias, size_t conditionSize, const float* mixin,
                              ptrdiff_t mixinLd, const float* w1x1, ptrdiff_t w1x1Ld, const float* b1x1) {
  // Both parts are packed even when a whole-layer kernel exists, because Step falls back on them
  // whenever the strides or a null head rule that kernel out.
  conv.Pack(channels, channels, kernelSize, taps, tapStride, ld, bias, conditionSize, mixin, mixinLd);
  dense1x1.Pack(channels, channels, w1x1, w1x1Ld, b1x1);
  // Cleared before the early returns below, so that packing again with other operands cannot leave
  // a kernel or weights from the previous layer.
  layer_ = nullptr;
  layerPack_.clear();
  const KernelTable& table = detail::KernelTableForThisMachine();
  // The whole-layer kernels read bias, mixin, 1x1 bias and one condition value per frame without
  // testing for them, so a layer lacking one of these keeps layer_ null.
  if (conditionSize != 1 || !bias || !mixin || !b1x1) return;
  for (size_t i = 0; i < detail::kLayerSizes.size(); ++i) {
    if (static_cast<size_t>(detail::kLayerSizes[i]) == channels) layer_ = table.layer[i];
  }
  if (!layer_) return;
  // Lane f C + r of a vector holds row r's value for each of the F frames;
  // a layer of more channels than lanes takes ceil(C / L) vectors per entry,
  // lane r holding row r.
  const auto lanes = static_cast<size_t>(table.lanes[3]);
  // Example for 6 channels: with 16 lanes an entry is 16 floats, of which 12 are used by 2 frames
  // and 4 are zero. With 4 lanes it is 8 floats, 6 of them used by a single frame.
  const size_t width = channels <= lanes ? lanes : (channels + lanes - 1) / lanes * lanes;
  const size_t used = channels <= lanes ? lanes / channels * channels : channels;
  const auto vector = [&](auto rowValue) {
    for (size_t l = 0; l < width; ++l) layerPack_.push_back(l < used ? rowValue(l % channels) : 0.0f);
  };
  const auto C = static_cast<ptrdiff_t>(channels);
  // The order of the entries from here on is a contract with the kernels, which find each part by
  // its offset: taps, bias, mixin, 1x1 columns, 1x1 bias. Three taps of 6 channels make 18 + 1 + 1
  // + 6 + 1 = 27 entries.
  for (size_t t = 0; t < kernelSize; ++t) {
    const float* tap = taps + static_cast<ptrdiff_t>(t) * tapStride;
    for (ptrdiff_t i = 0; i < C; ++i) vector([&](size_t r) { return tap[i * ld + static_cast<ptrdiff_t>(r)]; });
  }
  vector([&](size_t r) { return bias[r]; });
  vector([&](size_t r) { return mixin[r]; });
  for (ptrdiff_t i = 0; i < C; ++i) vector([&](size_t r) { return w1x1[i * w1x1Ld + static_cast<ptrdiff_t>(r)]; });
  vector([&](size_t r) { return b1x1[r]; });
}

void PackedWaveNetLayer::Step(const float* hist, ptrdiff_t histStride, size_t dilation, const float* cond,
                              ptrdiff_t condStride, float* z, ptrdiff_t zStride, float* head, ptrdiff_t headStride,
                              float* out, ptrdiff_t outStride, size_t n) const {
  const auto C = static_cast<ptrdiff_t>(conv.Rows());
  // The whole-layer kernel steps through every block by C, reads one condition value per frame and
  // adds to head without a null test. Each of these conditions therefore has to hold before it may
  // run.
  if (layer_ && head && histStride == C && zStride == C && headStride == C && outStride == C && condStride == 1) {
    if (n == 0) return;
    const detail::LayerCall call{layerPack_.data(), conv.KernelSize(), hist, static_cast<ptrdiff_t>(dilation) * C,
                                 cond, z, head, out, n};
    layer_(call);
    return;
  }
  // The order matters: the convolution writes the raw sums to z, TanhAddHead activates them in
  // place, and the 1x1 then reads the activated values. The layer's input is passed to the 1x1 as
  // the residual, so hist must still be unchanged at that point.
  conv.Apply(hist, histStride, dilation, cond, condStride, z, zStride, n);
  conv.TanhAddHead(z, zStride, head, headStride, n);
  dense1x1.Apply(z, zStride, hist, histStride, out, outStride, n);
}

// Every table's fast tanh has the same bits, so this need not follow the
// table a model was packed with.
void TanhAddHead(float* z, ptrdiff_t zStride, float* head, ptrdiff_t headStride, size_t rows, size_t n) {
  detail::KernelTableForThisMachine().tanhAddHead(z, zStride, head, headStride, rows, n);
}

}  // namespace Ravlin::kernels
