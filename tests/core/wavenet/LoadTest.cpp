// Core-format "WaveNet" files of version 0.5.5 and later on the front end's
// road: through the loader (which switches the core to the fast tanh for the
// rest of this process) and through vek_engine.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/NeuralModelLoader.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

json Array(int input, int channels, int head, bool head_bias, std::vector<int> dilations) {
  return {{"input_size", input}, {"condition_size", 1}, {"head_size", head},     {"channels", channels},
          {"kernel_size", 3},    {"dilations", dilations}, {"activation", "Tanh"}, {"gated", false},
          {"head_bias", head_bias}};
}

// Two tanh arrays, the layout both the core and the engine's own
// run-time-sized WaveNet run, with `version` deciding which one loads it.
json TwoArrays(const std::string& version) {
  const int c = 3, h = 2;
  const std::vector<int> d1 = {1, 2, 4}, d2 = {8, 1};
  auto array_weights = [](int in, int ch, int head, bool bias, size_t layers) {
    return static_cast<size_t>(ch * in + layers * (ch * ch * 3 + ch + ch + ch * ch + ch) + head * ch + (bias ? head : 0));
  };
  const size_t count = array_weights(1, c, h, false, d1.size()) + array_weights(c, h, 1, true, d2.size()) + 1;
  vektest::Random rng(9);
  return {{"version", version},
          {"architecture", "WaveNet"},
          {"config", {{"layers", {Array(1, c, h, false, d1), Array(c, h, 1, true, d2)}}, {"head_scale", 1.0}}},
          {"weights", rng.Vector(count, -0.5f, 0.5f)}};
}

using vektest::Stream;

TEST(CoreWaveNetLoad, AgreesWithTheEngineOwnWaveNetOnTheSameWeights) {
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = 64;
  std::unique_ptr<Ravlin::NeuralModel> core(loader.CreateFromJson(TwoArrays("0.6.0"), ".vek", true));
  std::unique_ptr<Ravlin::NeuralModel> own(loader.CreateFromJson(TwoArrays("0.5.2"), ".vek", true));
  ASSERT_TRUE(core && own);
  EXPECT_EQ(core->GetLoadMode(), Ravlin::EModelLoadMode::VEK);
  EXPECT_EQ(own->GetLoadMode(), Ravlin::EModelLoadMode::Internal);

  vektest::Random rng(4);
  const std::vector<float> input = rng.Vector(1000, -0.9f, 0.9f);
  const auto a = Stream(*core, input, {64});
  const auto b = Stream(*own, input, {64});
  // Both run the fast tanh now; only the order of the sums differs.
  EXPECT_LT(vektest::MaxAbsDiff(a, b), 2e-5);
  double energy = 0;
  for (float v : a) energy += v * v;
  EXPECT_GT(energy, 1e-3);  // not a silent pair
}

TEST(CoreWaveNetLoad, SlimmableFileFollowsTheQualityFactor) {
  const json plain_file = TwoArrays("0.6.0");
  json slim_file = plain_file;
  slim_file["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}};
  vektest::Random rng(5);
  const std::vector<float> input = rng.Vector(256, -0.9f, 0.9f);

  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = 64;
  auto load = [&](const json& file, float quality) {
    loader.qualityScaleFactor = quality;
    return std::unique_ptr<Ravlin::NeuralModel>(loader.CreateFromJson(file, ".vek", true));
  };
  const auto reference = Stream(*load(plain_file, 1.0f), input, {64});

  auto full = load(slim_file, 1.0f);
  EXPECT_TRUE(full->HasQualityScaling());
  EXPECT_EQ(Stream(*full, input, {64}), reference);

  auto narrow = load(slim_file, 0.0f);  // one channel in the first array
  EXPECT_GT(vektest::MaxAbsDiff(Stream(*narrow, input, {64}), reference), 1e-3);
  // Back to full width: the new model is built, reset and prewarmed before
  // the audio thread takes it, so it starts as a fresh load does.
  narrow->SetQualityScaleFactor(1.0f);
  EXPECT_EQ(Stream(*narrow, input, {64}), reference);
}

TEST(CoreWaveNetLoad, EngineRunsAVersion06File) {
  const json fixture =
      vektest::ReadJson(vektest::SourcePath("tests/core/wavenet/fixtures/condition_dsp.json"));
  const auto path = vektest::WriteJson("condition_dsp.vek", fixture.at("model"));
  const auto input = fixture.at("input")[0].get<std::vector<float>>();
  const auto warm = fixture.at("warm")[0].get<std::vector<float>>();

  const auto result = vektest::RunEngine({path.string(), "64"}, vektest::FloatsToBytes(input));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("VEK engine: loaded"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("sr=48000"), std::string::npos) << result.err;
  const auto out = vektest::BytesToFloats(result.out);
  ASSERT_EQ(out.size(), input.size());
  // The file's activations (Fasttanh, Sigmoid, ReLU) are the same with the
  // engine's fast-tanh switch on, so the prewarmed reference holds exactly.
  EXPECT_LT(vektest::MaxAbsDiff(out, warm), 2e-5);
}

TEST(CoreWaveNetLoad, EngineReportsABadFileAndExitsNonZero) {
  json file = TwoArrays("0.6.0");
  file["weights"].erase(0);
  const auto path = vektest::WriteJson("short.vek", file);
  const auto result = vektest::RunEngine({path.string()}, "");
  EXPECT_NE(result.exitCode, 0);
  EXPECT_EQ(result.err.find("VEK engine: loaded"), std::string::npos) << result.err;
}

}  // namespace
