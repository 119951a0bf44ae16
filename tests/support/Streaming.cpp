/*
 * Cuts a whole signal into consecutive blocks, passes each to a model in order, and returns the
 * complete output. The core-model Stream wraps its input as a single channel and goes through
 * StreamChannels, while the NeuralModel one calls Process directly. Both routes share ForEachBlock
 * for the cutting and give the model a copy of the input, so the caller's original is there to
 * compare with.
 */
#include "support/Streaming.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "core/dsp.h"
#include "frontend/NeuralModel.h"
#include "support/TestSupport.h"

namespace vektest {

namespace {

constexpr float kUnwritten = std::numeric_limits<float>::quiet_NaN();

// Calls `process(pos, n)` over [0, frames) in the cycled block sizes.
template <typename ProcessBlock>
void ForEachBlock(size_t frames, const std::vector<size_t>& blocks, ProcessBlock process) {
  // Zeros alone would leave pos where it is for ever, and an empty list would make the modulo
  // below divide by zero.
  if (std::none_of(blocks.begin(), blocks.end(), [](size_t b) { return b > 0; })) {
    ADD_FAILURE() << "no block size above 0: the stream would never end";
    return;
  }
  size_t pos = 0;
  for (size_t b = 0; pos < frames; ++b) {
    // The last block is cut to what remains: 100 frames with sizes {1, 63, 64} run as 1, 63 and
    // 36.
    const size_t n = std::min(blocks[b % blocks.size()], frames - pos);
    process(pos, n);
    pos += n;
  }
}


}  // namespace

std::vector<float> Stream(Ravlin::NeuralModel& model, const std::vector<float>& input,
                          const std::vector<size_t>& blocks) {
  std::vector<float> in = input, out(input.size(), kUnwritten);
  ForEachBlock(in.size(), blocks, [&](size_t pos, size_t n) { model.Process(in.data() + pos, out.data() + pos, n); });
  EXPECT_TRUE(SameBits(in, input)) << "the model changed its input buffer";
  return out;
}

std::vector<float> Stream(vek::DSP& model, const std::vector<float>& input, const std::vector<size_t>& blocks) {
  std::vector<std::vector<float>> out = StreamChannels(model, {input}, blocks);
  return out.empty() ? std::vector<float>() : out[0];
}

std::vector<std::vector<float>> StreamChannels(vek::DSP& model, const std::vector<std::vector<float>>& input,
                                               const std::vector<size_t>& blocks, size_t* allocations) {
  // The first channel sets the length, so the other channels must be at least as long.
  const size_t frames = input.empty() ? 0 : input[0].size();
  std::vector<std::vector<float>> in = input;
  std::vector<std::vector<float>> out(static_cast<size_t>(model.out_channels), std::vector<float>(frames, kUnwritten));
  std::vector<const float*> in_ptrs(in.size());
  std::vector<float*> out_ptrs(out.size());
  // Counting starts once every buffer and pointer array has its size; inside the loop the pointers
  // are only overwritten.
  StartCountingAllocations();
  ForEachBlock(frames, blocks, [&](size_t pos, size_t n) {
    for (size_t c = 0; c < in.size(); ++c) in_ptrs[c] = in[c].data() + pos;
    for (size_t c = 0; c < out.size(); ++c) out_ptrs[c] = out[c].data() + pos;
    model.process(in_ptrs.data(), out_ptrs.data(), static_cast<int>(n));
  });
  const size_t count = StopCountingAllocations();
  if (allocations) *allocations = count;
  for (size_t c = 0; c < in.size(); ++c)
    EXPECT_TRUE(SameBits(in[c], input[c])) << "the model changed input channel " << c;
  return out;
}

}  // namespace vektest
