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
#include "lamina/LaminaLoader.h"
#include "lamina/LaminaModel.h"
#include "support/ReferenceLSTM.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using json = nlohmann::json;
using Ravlin::LaminaModelDyn;

// By default the weights are one empty array inside an array, for documents whose refusal does not
// depend on the weight values.
json Dense(int out, json weights = json::array({json::array()})) {
  return json{{"type", "dense"}, {"shape", {out}}, {"weights", std::move(weights)}};
}

// A two-unit GRU on one input, followed by a head computing h0 - h1 + 0.1. Rows hold 6 values, 3
// blocks of 2 units. The seed is fixed, so each call returns the same document and two models
// loaded from it can be compared bit for bit.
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
  // GRUDoc has no "samplerate" key, so this is the default rate.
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
  // The input adjustment comes back 7 dB above the file's in_gain (2.5 gives 9.5), while out_gain
  // passes through unchanged.
  EXPECT_FLOAT_EQ(model.GetRecommendedInputDBAdjustment(), 9.5f);
  EXPECT_FLOAT_EQ(model.GetRecommendedOutputDBAdjustment(), -3.0f);
  EXPECT_EQ(model.GetModelVersion(), "");
}

TEST(LaminaAdapter, ProcessOfNoSamplesTouchesNothing) {
  LaminaModelDyn a, b;
  ASSERT_TRUE(a.LoadFromKerasJson(GRUDoc()));
  ASSERT_TRUE(b.LoadFromKerasJson(GRUDoc()));
  const std::vector<float> input = vektest::Random(3).Vector(50, -1, 1);
  // -7 is a marker that would be overwritten if a zero-length call wrote even one sample.
  float in = 1.0f, out = -7.0f;
  a.Process(&in, &out, 0);
  EXPECT_EQ(out, -7.0f);
  // The recurrent state must not move either: b never saw the empty call, so a state change in a
  // would make the two streams differ.
  EXPECT_EQ(vektest::Stream(a, input, {input.size()}), vektest::Stream(b, input, {input.size()}));
}

TEST(LaminaAdapter, ProcessAllocatesNothing) {
  LaminaModelDyn model;
  ASSERT_TRUE(model.LoadFromKerasJson(GRUDoc()));
  std::vector<float> in(256, 0.25f), out(256);
  // The model and both buffers exist before counting starts, so whatever is counted comes from
  // Process or Prewarm.
  vektest::StartCountingAllocations();
  model.Process(in.data(), out.data(), in.size());
  model.Prewarm();
  EXPECT_EQ(vektest::StopCountingAllocations(), 0u);
}

// Networks the reader builds but that cannot run one sample at a time: the
// adapter and the loader refuse them alike.
TEST(LaminaAdapter, RefusesNetworksThatCannotRunPerSample) {
  const json skipped = {{"type", "dropout"}, {"shape", {1}}, {"weights", json::array()}};
  // The braces decide the JSON type: a list made only of pairs that start with a string becomes an
  // object. So the last case's "layers" is an object with key "a", while {Dense(1)} is an array of
  // one layer.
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
    // Without a network the model still fills its output: three samples in, three zeros out.
    EXPECT_EQ(vektest::Stream(model, {1, 2, 3}, {3}), std::vector<float>(3, 0.0f));
    // Only the cases with a non-empty layer array go through the loader, which leaves "every layer
    // skipped" and "first layer takes two inputs". The unique_ptr frees a model should one be
    // returned after all.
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
  // Block size 64 with two silent samples as input. The refusal must show in the exit code and on
  // the error stream, with no sample bytes on standard output.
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

// Each layer holds a 4H x (inputs + H) matrix, 4H biases and 2H initial states; the head adds H
// weights and one bias. For one layer of 8: 4*8*(1+8) = 288, plus 32, plus 16, plus 9, gives 345.
// From the second layer on, the inputs are the H outputs of the layer before.
size_t VEKLSTMCount(int layers, int H) {
  size_t n = 0;
  for (int l = 0; l < layers; ++l) n += size_t(4 * H * ((l == 0 ? 1 : H) + H) + 4 * H + 2 * H);
  return n + size_t(H) + 1;
}

TEST(LaminaAdapter, CoreFormatLSTMMatchesTheEquations) {
  // The two-layer case is needed to cover a layer whose input is another layer's hidden state
  // rather than the single sample.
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
    // The reference yields doubles and the model floats, so this comparison has a tolerance
    // instead of asking for equal bits.
    for (size_t n = 0; n < input.size(); ++n) ASSERT_NEAR(out[n], ref[n], 2e-5) << "sample " << n;
  }
}

TEST(LaminaAdapter, CoreFormatLSTMWeightCount) {
  vektest::Random rnd(1);
  ASSERT_EQ(VEKLSTMCount(1, 8), 345u);
  // 345 is the exact count and 400 leaves 55 values over: a surplus is accepted and the network
  // has the same shape. One value too few is refused in the next test.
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
  // Starts from a loadable document and changes a single config key, so a refusal can only come
  // from that key.
  auto withConfig = [&](const char* key, json value) {
    json doc = VEKLSTM(1, 8, rnd.Vector(345, -1, 1));
    doc["config"][key] = std::move(value);
    return doc;
  };
  json noHidden = VEKLSTM(1, 8, rnd.Vector(345, -1, 1));
  noHidden["config"].erase("hidden_size");
  // These must all end in std::runtime_error. The absurd size, 1e12, is beyond a 32-bit int, so it
  // has to be turned down as a value, not surface as a failed allocation.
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
    // A good load comes first in every round; otherwise the null network checked below could
    // simply be left from the start, not show that the failed call dropped the old one.
    ASSERT_TRUE(model.LoadFromVEKJson(VEKLSTM(1, 8, rnd.Vector(345, -1, 1))));
    EXPECT_THROW(model.CreateModelFromVEKJson(doc), std::runtime_error);
    EXPECT_EQ(model.GetNetwork(), nullptr);
  }
  // The JSON library's own exceptions do not derive from std::runtime_error, so a missing key and
  // wrongly typed values are checked apart from the list above. The string "1" is not converted to
  // a number.
  EXPECT_THROW(model.CreateModelFromVEKJson(noHidden), json::out_of_range);
  EXPECT_THROW(model.CreateModelFromVEKJson(withConfig("num_layers", "1")), json::type_error);
  json textWeights = VEKLSTM(1, 8, {});
  textWeights["weights"] = "none";
  EXPECT_THROW(model.CreateModelFromVEKJson(textWeights), json::type_error);
}

// ---------------------------------------------------------------------------
// An LSTM on the sample followed by a one-output dense layer, run as one loop

// Keras layout: kernel [1][4H], recurrent kernel [H][4H], bias [4H] (blocks
// i, f, c~, o); the head's kernel [H][1] and bias [1]. `after` layers follow.
json LSTMDenseDoc(int H, uint64_t seed, int headOutputs = 1, std::vector<json> after = {}) {
  vektest::Random rnd(seed);
  // Recurrent weights shrink as H grows, so that a sum over H units keeps a similar size: the
  // range is ±0.5 for H = 8 and about ±0.26 for H = 32.
  const float scale = 1.5f / std::sqrt(float(H + 1));
  json recurrent = json::array(), head = json::array();
  for (int k = 0; k < H; ++k) recurrent.push_back(rnd.Vector(size_t(4 * H), -scale, scale));
  for (int k = 0; k < H; ++k) head.push_back(rnd.Vector(size_t(headOutputs), -0.5f, 0.5f));
  // The input kernel's extra braces make it a matrix with one row, [1][4H], matching the single
  // input.
  json layers = {{{"type", "lstm"},
                  {"shape", {H}},
                  {"weights", {{rnd.Vector(size_t(4 * H), -1.0f, 1.0f)}, recurrent, rnd.Vector(size_t(4 * H), -0.5f, 0.5f)}}},
                 Dense(headOutputs, {head, rnd.Vector(size_t(headOutputs), -0.2f, 0.2f)})};
  for (json& layer : after) layers.push_back(std::move(layer));
  return json{{"in_shape", {1}}, {"layers", layers}};
}

// The same network from the reader, one Model::forward per sample: the layers
// one after another.
std::vector<float> LayerByLayer(const json& doc, const std::vector<float>& input, int prewarm = 0) {
  auto network = Lamina::json_parser::parseJson<float, Ravlin::FastMathsProvider>(doc, false);
  // Clears the recurrent state so that the run starts from zero, like a freshly loaded model.
  network->reset();
  const float zero = 0.0f;
  // The outputs for silence are dropped; only their effect on the recurrent state carries over
  // into the samples that follow.
  for (int n = 0; n < prewarm; ++n) network->forward(&zero);
  std::vector<float> out;
  for (float x : input) out.push_back(network->forward(&x));
  return out;
}

// Hidden sizes with a fixed-size step (8, 16, 32) and without (1, 5, 33).
TEST(LaminaAdapter, FusedLSTMAndDenseGiveTheLayersBitsUnderEveryCut) {
  for (int H : {1, 5, 8, 16, 32, 33}) {
    SCOPED_TRACE(testing::Message() << "hidden " << H);
    const json doc = LSTMDenseDoc(H, uint64_t(40 + H));
    std::vector<float> input = vektest::Random(uint64_t(H)).Vector(4096, -1.5f, 1.5f);
    input[100] = 40.0f, input[101] = -40.0f;  // saturates the gates
    const std::vector<float> want = LayerByLayer(doc, input);
    // The cuts run from one sample per call to all 4096 in one call, and the last list mixes in
    // empty blocks, which must not disturb the state carried between calls.
    for (const std::vector<size_t>& blocks :
         {std::vector<size_t>{1}, {7}, {64}, {4096}, vektest::kRaggedBlocks, {0, 5, 0, 300}}) {
      SCOPED_TRACE(testing::Message() << "first block " << blocks[0]);
      LaminaModelDyn model;
      ASSERT_TRUE(model.LoadFromKerasJson(doc));
      // Without this check the test could pass with the adapter running layer by layer, comparing
      // that path with itself.
      ASSERT_TRUE(model.RunsFused());
      EXPECT_EQ(vektest::Stream(model, input, blocks), want);
      // The dense layer's output buffer ends as after the last forward.
      EXPECT_EQ(model.GetNetwork()->getOutputs()[0], want.back());
    }
    // Prewarm: 2048 samples of silence first.
    LaminaModelDyn model;
    ASSERT_TRUE(model.LoadFromKerasJson(doc));
    model.Prewarm();
    // Loading alone does not prewarm here, so the explicit Prewarm call has to equal 2048 zero
    // samples fed to the reference, again bit for bit.
    EXPECT_EQ(vektest::Stream(model, input, {64}), LayerByLayer(doc, input, 2048));
  }
}

TEST(LaminaAdapter, OtherShapesRunLayerByLayer) {
  // Each case departs in one way from an LSTM followed by a single one-output dense layer, and
  // each must fall back to the layers with unchanged results.
  const std::vector<std::pair<const char*, json>> cases = {
      {"two head outputs", LSTMDenseDoc(8, 1, 2)},
      {"an activation after the head", LSTMDenseDoc(8, 2, 1, {{{"type", "activation"}, {"shape", {1}},
                                                                 {"activation", "tanh"}, {"weights", json::array()}}})},
      {"a second dense layer", LSTMDenseDoc(8, 3, 1, {Dense(1, {{{0.5}}, {0.25}})})},
  };
  const std::vector<float> input = vektest::Random(9).Vector(500, -1, 1);
  for (const auto& [what, doc] : cases) {
    SCOPED_TRACE(what);
    LaminaModelDyn model;
    ASSERT_TRUE(model.LoadFromKerasJson(doc));
    EXPECT_FALSE(model.RunsFused());
    EXPECT_EQ(vektest::Stream(model, input), LayerByLayer(doc, input));
  }
  // The core-format LSTM's layers use the exact sigmoid.
  LaminaModelDyn core;
  // One LSTM layer of 8 units and a one-output head would fit the fused shape, so here the sigmoid
  // alone rules it out.
  ASSERT_TRUE(core.LoadFromVEKJson(VEKLSTM(1, 8, vektest::Random(4).Vector(VEKLSTMCount(1, 8), -1, 1))));
  EXPECT_FALSE(core.RunsFused());
}

}  // namespace
