/*
 * Exercises the base model class and the buffer base beneath the real architectures, using two
 * small subclasses: one logs the virtual calls it gets, the other makes the protected history
 * members public. The path under test runs from Reset to the block size, then to prewarm and on to
 * processing, with the flag deciding whether the last two happen. The default for that flag is
 * shared by the whole process, so the test that changes it does so through scoped guards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/dsp.h"

namespace {

// Records what the base drives it through.
class ProbeDSP : public vek::DSP {
public:
  ProbeDSP(int in, int out, int prewarm_samples) : DSP(in, out, 48000.0), prewarm_samples_(prewarm_samples) {}
  int GetPrewarmSamples() override { return prewarm_samples_; }
  void process(const float* const* input, float* const* output, int num_frames) override {
    calls.push_back(num_frames);
    // Looking at channel 0 is enough, as the probes are built with one input.
    for (int i = 0; i < num_frames; ++i) {
      if (input[0][i] != 0.0f) nonzero_input = true;
    }
    DSP::process(input, output, num_frames);
  }
  void SetMaxBufferSize(int size) override {
    // The override also catches calls the base makes on itself, which is how the block size chosen
    // by prewarm becomes visible.
    sizes.push_back(size);
    DSP::SetMaxBufferSize(size);
  }
  std::vector<int> calls;
  std::vector<int> sizes;
  bool nonzero_input = false;

private:
  int prewarm_samples_;
};

// The sample count is rounded up to whole blocks: 10000 samples in blocks of 4096 take three
// calls, 12288 frames in all, and 65 in blocks of 64 take two. Zero or negative counts process
// nothing.
TEST(DSP, PrewarmRunsWholeBlocksOfSilence) {
  struct Case {
    int prewarm_samples;
    int max_buffer;  // 0: never set
    std::vector<int> expected_calls;
  };
  const Case cases[] = {
      {10000, 4096, {4096, 4096, 4096}},
      {1000, 0, {4096}},  // never reset: the block becomes 4096 first
      {64, 64, {64}},
      {65, 64, {64, 64}},
      {0, 64, {}},
      {-5, 64, {}},
      {3, -7, {1, 1, 1}},  // a nonsensical block still advances
  };
  for (const auto& c : cases) {
    ProbeDSP dsp(1, 1, c.prewarm_samples);
    if (c.max_buffer != 0) dsp.SetMaxBufferSize(c.max_buffer);
    dsp.prewarm();
    EXPECT_EQ(dsp.calls, c.expected_calls) << "prewarm samples " << c.prewarm_samples;
    EXPECT_FALSE(dsp.nonzero_input);
  }
}

TEST(DSP, ResetRecordsRateSizesAndPrewarmsOnlyWhenFlagged) {
  ProbeDSP flagged(1, 1, 1000);
  flagged.SetPrewarmOnReset(true);
  // A block size of 0 could not advance the prewarm loop, so it is replaced by 4096, and one such
  // block covers the 1000 samples.
  flagged.Reset(48000.0, 0);
  EXPECT_EQ(flagged.reset_sample_rate.value_or(-1), 48000.0);
  EXPECT_EQ(flagged.sizes, (std::vector<int>{0, 4096}));  // prewarm raised the block to 4096
  EXPECT_EQ(flagged.calls, (std::vector<int>{4096}));

  ProbeDSP cleared(1, 1, 1000);
  // With the flag off nothing replaces the block size, so the 256 passed to Reset stays.
  cleared.SetPrewarmOnReset(false);
  cleared.Reset(44100.0, 256);
  EXPECT_EQ(cleared.reset_sample_rate.value_or(-1), 44100.0);
  EXPECT_EQ(cleared.max_buffer_size, 256);
  EXPECT_TRUE(cleared.calls.empty());
}

TEST(DSP, BaseProcessCopiesSharedChannelsAndZeroesTheRest) {
  std::vector<float> a = {1, 2, 3}, b = {4, 5, 6};
  // The outputs start at 9 so that a written zero can be told from an untouched frame.
  std::vector<float> o0(3, 9.0f), o1(3, 9.0f), o2(3, 9.0f);
  {
    // With more inputs than outputs the second input is dropped, not mixed in.
    vek::DSP dsp(2, 1, -1);
    const float* in[] = {a.data(), b.data()};
    float* out[] = {o0.data()};
    dsp.process(in, out, 3);
    EXPECT_EQ(o0, a);
  }
  {
    vek::DSP dsp(1, 3, -1);
    const float* in[] = {b.data()};
    float* out[] = {o0.data(), o1.data(), o2.data()};
    dsp.process(in, out, 3);
    EXPECT_EQ(o0, b);
    EXPECT_EQ(o1, std::vector<float>(3, 0.0f));
    EXPECT_EQ(o2, std::vector<float>(3, 0.0f));
    // The call before left zeros here, which would hide a write of zeros by the empty call.
    o1.assign(3, 9.0f);
    dsp.process(in, out, 0);  // nothing touched
    EXPECT_EQ(o1, std::vector<float>(3, 9.0f));
  }
}

TEST(DSP, RefusesNonPositiveChannelCounts) {
  for (auto [in, out] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{-1, 2}}) {
    try {
      vek::DSP dsp(in, out, 48000);
      ADD_FAILURE() << in << "," << out << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Channel counts must be positive");
    }
  }
}

TEST(DSP, CalibrationValues) {
  vek::DSP dsp(1, 1, -1);
  EXPECT_EQ(dsp.GetExpectedSampleRate(), -1.0);
  EXPECT_FALSE(dsp.HasInputLevel());
  // An unset input level reads as 0.0 without an error, so HasInputLevel is needed to tell it from
  // a real zero. Unset loudness throws instead.
  EXPECT_EQ(dsp.GetInputLevel(), 0.0);
  try {
    dsp.GetLoudness();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Asked for loudness of a model that doesn't know how loud it is!");
  }
  dsp.SetInputLevel(12.3);
  dsp.SetOutputLevel(-4.0);
  dsp.SetLoudness(-20.5);
  EXPECT_TRUE(dsp.HasInputLevel());
  EXPECT_EQ(dsp.GetInputLevel(), static_cast<double>(12.3f));  // stored in single precision
  EXPECT_NE(dsp.GetInputLevel(), 12.3);
  // This value and the next are exact in single precision, so plain equality holds for them,
  // unlike 12.3.
  EXPECT_EQ(dsp.GetOutputLevel(), -4.0);
  EXPECT_EQ(dsp.GetLoudness(), -20.5);
}

TEST(DSP, PrewarmDefaultGuardsNestAndApplyToNewModels) {
  // The steps below assume that the default starts as true, so the test stops here if something
  // else left it changed.
  ASSERT_TRUE(vek::GetPrewarmOnResetDefault());
  {
    // A model takes the default when it is constructed, and a guard puts back the value it found.
    // Leaving the inner scope therefore restores false, not true.
    vek::ScopedPrewarmOnResetDefault outer(false);
    EXPECT_FALSE(vek::DSP(1, 1, -1).GetPrewarmOnReset());
    {
      vek::ScopedPrewarmOnResetDefault inner(true);
      EXPECT_TRUE(vek::DSP(1, 1, -1).GetPrewarmOnReset());
    }
    EXPECT_FALSE(vek::GetPrewarmOnResetDefault());
  }
  EXPECT_TRUE(vek::GetPrewarmOnResetDefault());
  EXPECT_TRUE(vek::DSP(1, 1, -1).GetPrewarmOnReset());
}

// Exposes the input history of the buffer base.
class ProbeBuffer : public vek::Buffer {
public:
  // Two inputs, one output and a receptive field of 10 frames.
  ProbeBuffer() : Buffer(2, 1, 10, 48000) {}
  using Buffer::_advance_input_buffer_;
  using Buffer::_input_buffer_offset;
  using Buffer::_input_buffers;
  using Buffer::_output_buffers;
  using Buffer::_update_buffers_;
};

TEST(Buffer, HistoryGrowsRewindsAndKeepsTheReceptiveField) {
  ProbeBuffer buffer;
  ASSERT_EQ(buffer._input_buffers.size(), 2u);
  // The first size is 32 times the receptive field. Writing starts at frame 10, so the first
  // frames already have ten zeros of history before them.
  EXPECT_EQ(buffer._input_buffers[0], std::vector<float>(320, 0.0f));
  EXPECT_EQ(buffer._input_buffer_offset, 10);

  std::vector<float> c0(100), c1(100);
  // The second channel is the negative of the first, so swapped channels would show.
  for (int i = 0; i < 100; ++i) c0[i] = float(i + 1), c1[i] = -float(i + 1);
  const float* in[] = {c0.data(), c1.data()};
  buffer._update_buffers_(in, 100);  // needs 10 + 3200: grows to 4096, zeroed
  ASSERT_EQ(buffer._input_buffers[1].size(), 4096u);
  EXPECT_EQ(buffer._input_buffers[0][9], 0.0f);
  EXPECT_EQ(buffer._input_buffers[0][10], 1.0f);
  EXPECT_EQ(buffer._input_buffers[1][109], -100.0f);
  EXPECT_EQ(buffer._output_buffers[0], std::vector<float>(100, 0.0f));

  // Write position 4000: the next 100 frames would pass the end, so the
  // 10 frames before it move to the front first.
  buffer._advance_input_buffer_(3990);
  // The offset was 10 and moved on by 3990 to 4000, and 4000 + 100 passes 4096. Frames 3990 to
  // 3999 get marks that must reappear at 0 to 9.
  for (int i = 0; i < 10; ++i) buffer._input_buffers[0][3990 + i] = 1000.0f + i;
  buffer._update_buffers_(in, 100);
  EXPECT_EQ(buffer._input_buffers[0].size(), 4096u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer._input_buffers[0][i], 1000.0f + i);
  EXPECT_EQ(buffer._input_buffer_offset, 10);
  EXPECT_EQ(buffer._input_buffers[0][10], 1.0f);
  EXPECT_EQ(buffer._input_buffers[0][109], 100.0f);
}

}  // namespace
