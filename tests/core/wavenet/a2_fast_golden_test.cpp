// The fast model's samples against golden bits: the outputs of the two
// fixture models (tests/core/wavenet/fixtures/a2) on their 7000-sample input,
// as the model computed them before its loops moved into per-instruction-set
// copies and before leftover frames ran in vectors. Written by the disabled
// test A2Golden.DISABLED_Write (run it with --gtest_also_run_disabled_tests
// in the native build of the commit that is to be the reference).
//
// A copy whose multiply-adds are fused (AVX2+FMA, AVX-512, 64-bit Arm) must
// give these bits under every cut of the stream; the baseline x86-64 copy
// rounds products and sums apart and agrees to rounding. In a portable build
// the same cases run once per copy (KernelTableSelect.cpp).
//
// Also here: sizing either takes effect completely or leaves the model as it
// was, and blocks longer than the size run in pieces through the loader's
// road without allocating.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/WaveNetKernelTable.h"
#include "core/wavenet/a2_fast.h"
#include "core/wavenet/a2_fast_kernels.h"
#include "frontend/NeuralModelLoader.h"
#include "support/AllocationCounter.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

std::string FixturePath(const std::string& name) {
  return vektest::SourcePath("tests/core/wavenet/fixtures/a2/" + name).string();
}

// Raw little-endian float32, one value per output frame.
std::vector<float> ReadFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

struct Fixture {
  json file;
  std::vector<float> input;
};

Fixture Load(int channels) {
  Fixture f;
  f.file = vektest::ReadJson(FixturePath("a2_ch" + std::to_string(channels) + ".vek"));
  f.input = vektest::ReadJson(FixturePath("a2_expected.json")).at("input").get<std::vector<float>>();
  return f;
}

std::unique_ptr<vek::DSP> Build(const Fixture& f) {
  return vek::wavenet::a2_fast::create_a2_fast_config(f.file.at("config"), 48000)
      ->create(f.file.at("weights").get<std::vector<float>>(), 48000);
}

std::string GoldenName(int channels) { return "a2_ch" + std::to_string(channels) + "_golden.f32"; }

// Frames that differ in any bit, and the largest difference.
struct Difference {
  size_t frames = 0;
  double largest = 0.0;
};

Difference Compare(const std::vector<float>& got, const std::vector<float>& want) {
  Difference d;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want[i])) ++d.frames;
    d.largest = std::max(d.largest, std::fabs(double(got[i]) - double(want[i])));
  }
  return d;
}

TEST(A2Golden, DISABLED_Write) {
  for (int ch : {3, 8}) {
    const Fixture f = Load(ch);
    auto model = Build(f);
    model->SetPrewarmOnReset(false);
    model->Reset(48000, 7000);
    const std::vector<float> out = vektest::Stream(*model, f.input, {7000});
    std::ofstream(FixturePath(GoldenName(ch)), std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  }
}

class A2GoldenFixture : public ::testing::TestWithParam<int> {};

TEST_P(A2GoldenFixture, EveryCutGivesTheGoldenSamples) {
  const int ch = GetParam();
  const Fixture f = Load(ch);
  const std::vector<float> golden = ReadFloats(FixturePath(GoldenName(ch)));
  ASSERT_EQ(golden.size(), f.input.size());
  const bool fused = vek::wavenet::a2_fast::detail::kernel_table().fused;
  // Blocks of every remainder modulo 8 and 16 frames (the vector groups),
  // ragged cuts, calls of no frames, and blocks shorter than the size.
  const std::vector<std::vector<size_t>> cuts = {
      {7000}, {1}, {2}, {3}, {4}, {5}, {7}, {8}, {9}, {12}, {13}, {15}, {16}, {17}, {23}, {24}, {31}, {64},
      {100}, {4096}, {1, 63, 64, 65, 7, 256, 3}, {15, 0, 1, 14, 2, 13, 3, 12}, {17, 33, 49, 6, 11}};
  auto model = Build(f);
  model->SetPrewarmOnReset(false);
  for (const auto& cut : cuts) {
    const size_t largest = *std::max_element(cut.begin(), cut.end());
    model->Reset(48000, static_cast<int>(largest));
    const std::vector<float> out = vektest::Stream(*model, f.input, cut);
    const Difference d = Compare(out, golden);
    if (fused) {
      EXPECT_EQ(d.frames, 0u) << "cut " << cut[0] << "... (largest difference " << d.largest << ")";
    } else {
      EXPECT_LT(d.largest, 1e-5) << "cut " << cut[0] << "...";
    }
  }
}

TEST_P(A2GoldenFixture, TheCopyFollowsTheWaveNetKernels) {
  EXPECT_STREQ(vek::wavenet::a2_fast::detail::kernel_table().name,
               Ravlin::kernels::detail::KernelTableForThisMachine().name);
}

// A refused size leaves the model exactly as it was: its size, its history
// (the stream goes on as if the call had not been made) and its buffers.
TEST_P(A2GoldenFixture, ARefusedSizeChangesNothing) {
  const Fixture f = Load(GetParam());
  const std::vector<float> head(f.input.begin(), f.input.begin() + 3000);
  const std::vector<float> tail(f.input.begin() + 3000, f.input.end());
  auto undisturbed = Build(f);
  undisturbed->SetPrewarmOnReset(false);
  undisturbed->Reset(48000, 64);
  const std::vector<float> want_head = vektest::Stream(*undisturbed, head, {64});
  const std::vector<float> want_tail = vektest::Stream(*undisturbed, tail, {64});
  for (int bad : {-1, -64, INT_MIN, vek::kMaxBufferFrames + 1, 1 << 30, INT_MAX}) {
    auto model = Build(f);
    model->SetPrewarmOnReset(false);
    model->Reset(48000, 64);
    EXPECT_EQ(vektest::Stream(*model, head, {64}), want_head);
    EXPECT_THROW(model->SetMaxBufferSize(bad), std::length_error) << bad;
    EXPECT_THROW(model->Reset(48000, bad), std::length_error) << bad;
    EXPECT_EQ(model->max_buffer_size, 64) << bad;
    EXPECT_EQ(vektest::Stream(*model, tail, {64}), want_tail) << bad;
  }
}

// Through the loader's road: a refused SetMaxAudioBufferSize, then the host
// restoring its old size, leaves a model that runs on; a new size after it
// takes effect.
TEST_P(A2GoldenFixture, AHostRestoresItsSizeAfterARefusal) {
  const Fixture f = Load(GetParam());
  const std::vector<float> input(f.input.begin(), f.input.begin() + 2048);
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = 64;
  std::unique_ptr<Ravlin::NeuralModel> reference(loader.CreateFromJson(f.file, ".vek", true));
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromJson(f.file, ".vek", true));
  ASSERT_TRUE(reference && model);
  const std::vector<float> want = vektest::Stream(*reference, input, {64});
  for (int bad : {1 << 30, -1}) {
    EXPECT_THROW(model->SetMaxAudioBufferSize(bad), std::length_error) << bad;
    model->SetMaxAudioBufferSize(64);
  }
  EXPECT_EQ(vektest::Stream(*model, input, {64}), want);
  model->SetMaxAudioBufferSize(128);  // prewarmed from silence again, as at load
  reference->SetMaxAudioBufferSize(128);
  reference->SetMaxAudioBufferSize(64);
  EXPECT_EQ(vektest::Stream(*model, input, {128}), vektest::Stream(*reference, input, {64}));
}

// Blocks longer than the announced size run in pieces of it: nothing is
// allocated or freed, and the samples are those of a model announced for the
// longest block.
TEST_P(A2GoldenFixture, LongerBlocksThroughTheLoaderAllocateNothing) {
  const Fixture f = Load(GetParam());
  Ravlin::NeuralModelLoader small, large;
  small.maxAudioBufferSize = 64;
  large.maxAudioBufferSize = 4096;
  std::unique_ptr<Ravlin::NeuralModel> model(small.CreateFromJson(f.file, ".vek", true));
  std::unique_ptr<Ravlin::NeuralModel> reference(large.CreateFromJson(f.file, ".vek", true));
  ASSERT_TRUE(model && reference);
  const std::vector<size_t> blocks = {100, 65, 4096, 1000, 1, 129};
  std::vector<float> out(f.input.size());
  std::vector<float> in = f.input;
  vektest::AllocationScope scope;
  for (size_t pos = 0, k = 0; pos < in.size(); ++k) {
    const size_t n = std::min(blocks[k % blocks.size()], in.size() - pos);
    model->Process(in.data() + pos, out.data() + pos, n);
    pos += n;
  }
  const vektest::AllocationCounts counts = scope.counts();
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.frees, 0u);
  EXPECT_EQ(out, vektest::Stream(*reference, f.input, blocks));
}

INSTANTIATE_TEST_SUITE_P(Widths, A2GoldenFixture, ::testing::Values(3, 8),
                         [](const auto& info) { return std::to_string(info.param) + "ch"; });

}  // namespace
