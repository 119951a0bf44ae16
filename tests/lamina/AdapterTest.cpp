// The layer-library adapter: its interface answers, the runnable-network
// check it shares with the loader, and the core-format LSTM load against a
// reference written from the LSTM equations.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frontend/NeuralModelLoader.h"
#include "lamina/Lamina.h"
#include "lamina/LaminaModel.h"
#include "support/ReferenceLSTM.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using json = nlohmann::json;
using Ravlin::LaminaModelDyn;

json Dense(int out, json weights = {json::array()}) {
  return json{{"type", "dense"}, {"shape", {out}}, {"weights", std::move(weights)}};
}

json GRUDoc() {
  vektest::Random rnd(7);
  const auto row = [&](int n) { return rnd.Vector(size_t(n), -1, 1); };
  return json{{"in_shape", {1}},
              {"layers",
               {{{"type", "gru"}, {"shape", {2}}, {"weights", {{row(6)}, {row(6), row(6)}, {row(6), row(6)}}}},
                Dense(1, {{{1}, {-1}}, {0.1}})}}};
}

TEST(LaminaAdapter, AnswersAsTheLayerLibrary) {
  LaminaModelDyn model;
  ASSERT_TRUE(model.LoadFromKerasJson(GRUDoc()));
  EXPECT_EQ(model.GetLoadMode(), Ravlin::EModelLoadMode::Lamina);
  EXPECT_FALSE(model.IsStatic());
  EXPECT_FALSE(model.HasQualityScaling());
  EXPECT_EQ(model.GetReceptiveFieldSize(), -1);
  EXPECT_EQ(model.GetSampleRate(), 48000.0f);
}

TEST(LaminaAdapter, ReadsTheTopLevelSettings) {
  json doc = GRUDoc();
  doc["samplerate"] = 44100;
  doc["in_gain"] = 2.5;
  doc["out_gain"] = -3;
  LaminaModelDyn model;
  ASSERT_TRUE(model.LoadFromKerasJson(doc));
  EXPECT_EQ(model.GetSampleRate(), 44100.0f);
  EXPECT_FLOAT_EQ(model.GetRecommendedInputDBAdjustment(), 9.5f);
  EXPECT_FLOAT_EQ(model.GetRecommendedOutputDBAdjustment(), -3.0f);
  EXPECT_EQ(model.GetModelVersion(), "");
}

TEST(LaminaAdapter, ProcessOfNoSamplesTouchesNothing) {
  LaminaModelDyn a, b;
  ASSERT_TRUE(a.LoadFromKerasJson(GRUDoc()));
  ASSERT_TRUE(b.LoadFromKerasJson(GRUDoc()));
  const std::vector<float> input = vektest::Random(3).Vector(50, -1, 1);
  float in = 1.0f, out = -7.0f;
  a.Process(&in, &out, 0);
  EXPECT_EQ(out, -7.0f);
  EXPECT_EQ(vektest::Stream(a, input, {input.size()}), vektest::Stream(b, input, {input.size()}));
}

TEST(LaminaAdapter, ProcessAllocatesNothing) {
  LaminaModelDyn model;
  ASSERT_TRUE(model.LoadFromKerasJson(GRUDoc()));
  std::vector<float> in(256, 0.25f), out(256);
  vektest::StartCountingAllocations();
  model.Process(in.data(), out.data(), in.size());
  model.Prewarm();
  EXPECT_EQ(vektest::StopCountingAllocations(), 0u);
}

// Networks the reader builds but that cannot run one sample at a time: the
// adapter and the loader refuse them alike.
TEST(LaminaAdapter, RefusesNetworksThatCannotRunPerSample) {
  const json skipped = {{"type", "dropout"}, {"shape", {1}}, {"weights", json::array()}};
  const std::vector<std::pair<const char*, json>> cases = {
      {"no layers", {{"in_shape", {1}}, {"layers", json::array()}}},
      {"every layer skipped", {{"in_shape", {1}}, {"layers", {skipped, skipped}}}},
      {"first layer takes two inputs", {{"in_shape", {2}}, {"layers", {Dense(1)}}}},
      {"layers not an array", {{"in_shape", {1}}, {"layers", {{"a", Dense(1)}}}}},
  };
  Ravlin::NeuralModelLoader loader;
  for (const auto& [what, doc] : cases) {
    SCOPED_TRACE(what);
    LaminaModelDyn model;
    EXPECT_FALSE(model.LoadFromKerasJson(doc));
    EXPECT_EQ(model.GetNetwork(), nullptr);
    EXPECT_EQ(vektest::Stream(model, {1, 2, 3}, {3}), std::vector<float>(3, 0.0f));
    if (doc["layers"].is_array() && !doc["layers"].empty()) {
      EXPECT_EQ(std::unique_ptr<Ravlin::NeuralModel>(loader.CreateFromJson(doc, ".json", true)), nullptr);
    }
  }
  // A refused load also drops the network a previous load built.
  LaminaModelDyn model;
  ASSERT_TRUE(model.LoadFromKerasJson(GRUDoc()));
  EXPECT_FALSE(model.LoadFromKerasJson(cases[0].second));
  EXPECT_EQ(model.GetNetwork(), nullptr);
}

TEST(LaminaAdapter, EngineReportsARefusedFile) {
  const auto path = vektest::WriteJson("two_inputs.json", {{"in_shape", {2}}, {"layers", {Dense(1)}}});
  const auto result = vektest::RunEngine({path.string(), "64"}, vektest::FloatsToBytes({0, 0}));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "FAILED to load model: " + path.string() + "\n");
  EXPECT_EQ(result.out, "");
}

// ---------------------------------------------------------------------------
// Core-format "LSTM" files

json VEKLSTM(int layers, int hidden, std::vector<float> weights) {
  return json{{"version", "0.5.4"},
              {"architecture", "LSTM"},
              {"config", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}}},
              {"weights", std::move(weights)}};
}

size_t VEKLSTMCount(int layers, int H) {
  size_t n = 0;
  for (int l = 0; l < layers; ++l) n += size_t(4 * H * ((l == 0 ? 1 : H) + H) + 4 * H + 2 * H);
  return n + size_t(H) + 1;
}

TEST(LaminaAdapter, CoreFormatLSTMMatchesTheEquations) {
  for (const auto& [layers, hidden] : {std::pair{1, 3}, std::pair{2, 5}}) {
    SCOPED_TRACE(testing::Message() << layers << " layers, hidden " << hidden);
    vektest::Random rnd(uint64_t(layers * 100 + hidden));
    std::vector<float> weights = rnd.Vector(VEKLSTMCount(layers, hidden), -0.8f, 0.8f);
    // The initial states in the file are not used: the layers start at zero.
    LaminaModelDyn model;
    ASSERT_TRUE(model.LoadFromVEKJson(VEKLSTM(layers, hidden, weights)));
    EXPECT_EQ(model.GetModelVersion(), "0.5.4");
    const std::vector<float> input = rnd.Vector(300, -1.5f, 1.5f);
    const std::vector<float> out = vektest::Stream(model, input, {input.size()});
    const std::vector<double> ref =
        vektest::ReferenceLSTM(layers, 1, hidden, 1, weights, vektest::Nonlinearity::Exact, vektest::InitialState::Zero)
            .Run(input);
    for (size_t n = 0; n < input.size(); ++n) ASSERT_NEAR(out[n], ref[n], 2e-5) << "sample " << n;
  }
}

TEST(LaminaAdapter, CoreFormatLSTMWeightCount) {
  vektest::Random rnd(1);
  ASSERT_EQ(VEKLSTMCount(1, 8), 345u);
  for (size_t count : {345u, 400u}) {
    LaminaModelDyn model;
    ASSERT_TRUE(model.LoadFromVEKJson(VEKLSTM(1, 8, rnd.Vector(count, -1, 1))));
    const auto& layers = model.GetNetwork()->getLayers();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0]->getName(), "lstm");
    EXPECT_EQ(layers[0]->getInSize(), 1);
    EXPECT_EQ(layers[0]->getOutSize(), 8);
    EXPECT_EQ(layers[1]->getName(), "dense");
    EXPECT_EQ(layers[1]->getInSize(), 8);
    EXPECT_EQ(layers[1]->getOutSize(), 1);
  }
}

TEST(LaminaAdapter, CoreFormatLSTMRefusesWhatItCannotRead) {
  vektest::Random rnd(2);
  auto withConfig = [&](const char* key, json value) {
    json doc = VEKLSTM(1, 8, rnd.Vector(345, -1, 1));
    doc["config"][key] = std::move(value);
    return doc;
  };
  json noHidden = VEKLSTM(1, 8, rnd.Vector(345, -1, 1));
  noHidden["config"].erase("hidden_size");
  const std::vector<std::pair<const char*, json>> runtimeErrors = {
      {"one weight short", VEKLSTM(1, 8, rnd.Vector(344, -1, 1))},
      {"input_size 2", withConfig("input_size", 2)},
      {"num_layers 0", withConfig("num_layers", 0)},
      {"hidden_size negative", withConfig("hidden_size", -8)},
      {"hidden_size absurd", withConfig("hidden_size", 1e12)},
  };
  LaminaModelDyn model;
  for (const auto& [what, doc] : runtimeErrors) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(model.LoadFromVEKJson(VEKLSTM(1, 8, rnd.Vector(345, -1, 1))));
    EXPECT_THROW(model.CreateModelFromVEKJson(doc), std::runtime_error);
    EXPECT_EQ(model.GetNetwork(), nullptr);
  }
  EXPECT_THROW(model.CreateModelFromVEKJson(noHidden), json::out_of_range);
  EXPECT_THROW(model.CreateModelFromVEKJson(withConfig("num_layers", "1")), json::type_error);
  json textWeights = VEKLSTM(1, 8, {});
  textWeights["weights"] = "none";
  EXPECT_THROW(model.CreateModelFromVEKJson(textWeights), json::type_error);
}

}  // namespace
