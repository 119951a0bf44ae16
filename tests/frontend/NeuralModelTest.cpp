// Header fields, metadata, calibration and the block-wise prewarm of the
// model implementation base.
#include <gtest/gtest.h>

#include "frontend/NeuralModel.h"

using nlohmann::json;

namespace {

// Records what the base class feeds it. Process writes ones to the output, so a prewarm that used
// one uncleared buffer for both sides would be caught from its second block on.
class CountingModel : public Ravlin::NeuralModelImpl {
public:
  void Process(float* in, float* out, size_t n) override {
    ++calls;
    lastFrames = n;
    for (size_t i = 0; i < n; ++i) allZero = allZero && in[i] == 0.0f, out[i] = 1.0f;
  }
  int calls = 0;
  size_t lastFrames = 0;
  bool allZero = true;
};

TEST(NeuralModelImpl, DefaultsWithoutMetadata) {
  CountingModel m;
  m.ReadVEKConfig(json{{"version", "0.5.2"}});
  EXPECT_EQ(m.GetRecommendedInputDBAdjustment(), 0.0f);
  EXPECT_EQ(m.GetRecommendedOutputDBAdjustment(), 0.0f);
  EXPECT_EQ(m.GetSampleRate(), 48000.0f);
  EXPECT_EQ(m.GetModelVersion(), "0.5.2");
  EXPECT_TRUE(m.metadata.empty());
  EXPECT_EQ(m.GetLoadMode(), Ravlin::EModelLoadMode::Internal);
  EXPECT_FALSE(m.IsStatic());
  EXPECT_EQ(m.GetReceptiveFieldSize(), -1);
  EXPECT_FALSE(m.HasQualityScaling());
  EXPECT_EQ(m.GetQualityScaleFactor(), 1.0f);
  EXPECT_TRUE(m.IsQualityChangeRealtimeSafe(0.5f));
  EXPECT_EQ(m.loader, nullptr);
  EXPECT_FALSE(m.prewarmed);
}

TEST(NeuralModelImpl, MetadataObject) {
  CountingModel m;
  // The null entry is dropped and the other values keep their JSON text, so a string retains its
  // quotes and escapes. The pairs come out in key order because the JSON library sorts object
  // keys.
  m.ReadVEKConfig(json::parse(R"({"version":"0.6.0","sample_rate":44100,
      "metadata":{"loudness":-12,"input_level_dbu":18,"name":"Amp \"A\"","gone":null,"output_level_dbu":9.5}})"));
  // Both adjustments fall as the file's level rises: loudness -12 against the default -18 gives
  // -6, and input level 18 gives -6 where no level gives 0.
  EXPECT_EQ(m.GetRecommendedOutputDBAdjustment(), -6.0f);
  EXPECT_EQ(m.GetRecommendedInputDBAdjustment(), -6.0f);
  EXPECT_EQ(m.modelOutputLevelDBu, 9.5f);
  EXPECT_EQ(m.GetSampleRate(), 44100.0f);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"input_level_dbu", "18"}, {"loudness", "-12"}, {"name", "\"Amp \\\"A\\\"\""}, {"output_level_dbu", "9.5"}};
  EXPECT_EQ(m.metadata, expected);
  EXPECT_EQ(m.GetMetadata("loudness"), "-12");
  EXPECT_EQ(m.GetMetadata("missing"), "");
  EXPECT_EQ(m.GetMetadata("gone"), "");
}

TEST(NeuralModelImpl, MetadataArrayAndScalarAndRepeats) {
  CountingModel m;
  // An array's indices become the keys, and a null still uses up its index: "x" is stored under
  // "2".
  m.ReadVEKConfig(json::parse(R"({"version":"0.5.0","metadata":[3,null,"x",{"a":[1, 2]}],"sample_rate":"44100"})"));
  const std::vector<std::pair<std::string, std::string>> expected = {{"0", "3"}, {"2", "\"x\""}, {"3", "{\"a\":[1,2]}"}};
  EXPECT_EQ(m.metadata, expected);
  EXPECT_EQ(m.modelLoudnessDB, -18.0f);
  EXPECT_EQ(m.GetSampleRate(), 48000.0f);  // a string sample rate is ignored
  m.AddMetadata(json(7));
  // A repeated key is appended, not merged, so the count reaches 3 + 1 + 1 = 5 with the scalar's
  // empty key.
  m.AddMetadata(json{{"0", "later"}});
  EXPECT_EQ(m.metadata[3], (std::pair<std::string, std::string>{"", "7"}));
  EXPECT_EQ(m.GetMetadata("0"), "3");  // the first pair wins
  m.AddMetadata(json());
  m.AddMetadata(json::object());
  EXPECT_EQ(m.metadata.size(), 5u);
}

TEST(NeuralModelImpl, KerasHeader) {
  CountingModel m;
  m.ReadKerasConfig(json{{"out_gain", 3}, {"in_gain", 2}, {"samplerate", 96000.0}});
  EXPECT_EQ(m.GetRecommendedOutputDBAdjustment(), 3.0f);
  // in_gain is not passed through as out_gain is: 2 gives 12 - 2 = 10, in line with the input
  // level 18 that gives -6 above.
  EXPECT_EQ(m.GetRecommendedInputDBAdjustment(), 10.0f);
  EXPECT_EQ(m.GetSampleRate(), 96000.0f);
  EXPECT_EQ(m.GetModelVersion(), "");
  // Values of the wrong type are skipped without an error, so the earlier 96000 stays.
  m.ReadKerasConfig(json{{"in_gain", "loud"}, {"samplerate", true}});
  m.ReadKerasConfig(json::array({1, 2}));
  EXPECT_EQ(m.GetSampleRate(), 96000.0f);
  EXPECT_TRUE(m.metadata.empty());
}

TEST(NeuralModelImpl, HeaderErrors) {
  CountingModel m;
  EXPECT_THROW(m.ReadVEKConfig(json{{"architecture", "WaveNet"}}), json::out_of_range);
  EXPECT_THROW(m.ReadVEKConfig(json{{"version", 5}}), json::type_error);
  EXPECT_THROW(m.ReadVEKConfig(json::array()), json::type_error);
}

TEST(NeuralModelImpl, PrewarmFeedsWholeBlocksOfSilence) {
  // Only whole blocks run, so the calls are samples / block rounded down: 100 / 64 is one call,
  // and the other 36 samples are not fed.
  const struct { size_t samples, block; int calls; } cases[] = {{2048, 64, 32}, {100, 64, 1}, {10, 64, 0}, {5, 1, 5}};
  for (const auto& c : cases) {
    CountingModel m;
    m.Prewarm(c.samples, c.block);
    EXPECT_EQ(m.calls, c.calls) << c.samples << "/" << c.block;
    if (c.calls) {
      EXPECT_EQ(m.lastFrames, c.block);
    }
    EXPECT_TRUE(m.allZero);
    EXPECT_FALSE(m.prewarmed);
  }
}

}  // namespace
