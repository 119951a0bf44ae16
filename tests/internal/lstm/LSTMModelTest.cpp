// Numbers of the engine's own LSTM models against PyTorch and a reference
// written from the equations; both sizes against each other; block cutting,
// prewarm, and allocation on the audio path.
#include <algorithm>
#include <cstring>

#include "LSTMTestSupport.h"
#include "support/ReferenceLSTM.h"
#include "internal/lstm/InternalLSTMModelDyn.h"
#include "internal/lstm/InternalLSTMModelT.h"

namespace {

using namespace lstmtest;
using Ravlin::InternalLSTMModelDyn;

// The fast tanh differs from tanh by up to about 1e-3 near saturation, and
// the recurrence carries that error along (about 2e-3 seen here), so PyTorch
// is met to this bound; the reference with the same formula to rounding.
constexpr double kTorchTolerance = 5e-3;
constexpr double kReferenceTolerance = 2e-6;

struct FixtureCase {
  const char* file;
  bool isStatic;  // a registered (layers, hidden size) pair
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class LSTMFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(LSTMFixtureTest, MatchesPyTorchAndTheReference) {
  const FixtureCase c = GetParam();
  const std::vector<float> expected = ExpectedOutput(c.file);
  const std::vector<float> input = TestInput(expected.size());

  Ravlin::NeuralModelLoader loader;
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(Fixture(c.file), false));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->IsStatic(), c.isStatic);
  const std::vector<float> out = Stream(*model, input);

  EXPECT_LT(vektest::MaxAbsDiff(out, expected), kTorchTolerance) << c.file;
  const std::string file = c.file;
  if (file.ends_with(".vek")) {
    vektest::ReferenceLSTM reference(FixtureJson(c.file), vektest::Nonlinearity::Fast);
    EXPECT_LT(vektest::MaxAbsDiff(out, reference.Run(input)), kReferenceTolerance) << c.file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LSTMFixtureTest,
    ::testing::Values(FixtureCase{"lstm_1x8.vek", true}, FixtureCase{"lstm_1x12.vek", true},
                      FixtureCase{"lstm_1x16.vek", true}, FixtureCase{"lstm_1x24.vek", true},
                      FixtureCase{"lstm_2x8.vek", true}, FixtureCase{"lstm_2x12.vek", true},
                      FixtureCase{"lstm_2x16.vek", true}, FixtureCase{"lstm_1x1.vek", false},
                      FixtureCase{"lstm_1x5.vek", false}, FixtureCase{"lstm_2x7.vek", false},
                      FixtureCase{"lstm_3x6.vek", false}, FixtureCase{"lstm_4x3.vek", false},
                      FixtureCase{"keras_1x16.json", true}, FixtureCase{"keras_3x5.json", false}),
    [](const auto& info) {
      std::string name = info.param.file;
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return name;
    });

std::vector<float> RunDyn(const json& doc, const std::vector<float>& input, bool keras) {
  InternalLSTMModelDyn model;
  EXPECT_TRUE(keras ? model.CreateModelFromKerasJson(doc) : model.LoadFromVEKJson(doc));
  return Stream(model, input);
}

TEST(LSTMModels, CompileTimeAndRunTimeSizesAgreeOnTheSameFile) {
  const std::vector<float> input = TestInput(3000);
  for (const char* file : {"lstm_1x8.vek", "lstm_1x12.vek", "lstm_1x16.vek", "lstm_1x24.vek", "lstm_2x8.vek",
                           "lstm_2x12.vek", "lstm_2x16.vek", "keras_1x16.json"}) {
    const json doc = FixtureJson(file);
    const bool keras = std::string(file).ends_with(".json");
    Ravlin::NeuralModelLoader loader;
    auto fixed = Load(doc, keras ? ".json" : ".vek", loader);
    ASSERT_TRUE(fixed->IsStatic()) << file;
    EXPECT_LT(vektest::MaxAbsDiff(Stream(*fixed, input), RunDyn(doc, input, keras)), 1e-6) << file;
  }
}

TEST(LSTMModels, KerasStyleFileSoundsLikeTheEquivalentCoreFormatFile) {
  const std::vector<float> input = TestInput(3000);
  for (const char* stem : {"keras_1x16", "keras_3x5"}) {
    Ravlin::NeuralModelLoader loader;
    auto keras = Load(FixtureJson(std::string(stem) + ".json"), ".json", loader, true);
    auto core = Load(FixtureJson(std::string(stem) + ".vek"), ".vek", loader, true);
    EXPECT_EQ(keras->IsStatic(), core->IsStatic()) << stem;
    EXPECT_EQ(Stream(*keras, input), Stream(*core, input)) << stem;
  }
}

// Block cutting, in-place buffers, empty blocks and prewarm give exactly the
// results of one uninterrupted stream.
TEST(LSTMModels, BlockCuttingAndPrewarmAreExact) {
  const std::vector<float> input = TestInput(1500);
  for (const char* file : {"lstm_2x16.vek", "lstm_1x8.vek", "lstm_3x6.vek"}) {
    const json doc = FixtureJson(file);
    Ravlin::NeuralModelLoader loader;

    auto whole = Load(doc, ".vek", loader);
    const std::vector<float> reference = Stream(*whole, input, {input.size()});

    auto ragged = Load(doc, ".vek", loader);
    ragged->Process(nullptr, nullptr, 0);
    EXPECT_EQ(Stream(*ragged, input, {1, 63, 64, 65, 0, 511}), reference) << file;

    auto inPlace = Load(doc, ".vek", loader);
    std::vector<float> buffer = input;
    inPlace->Process(buffer.data(), buffer.data(), 700);
    inPlace->Process(buffer.data() + 700, buffer.data() + 700, buffer.size() - 700);
    EXPECT_EQ(buffer, reference) << file;

    auto prewarmed = Load(doc, ".vek", loader, true);
    auto manual = Load(doc, ".vek", loader);
    Stream(*manual, std::vector<float>(2048, 0.0f), {100, 1, 1000});
    const std::vector<float> afterPrewarm = Stream(*prewarmed, input);
    EXPECT_EQ(afterPrewarm, Stream(*manual, input)) << file;
    EXPECT_NE(afterPrewarm, reference) << file;  // the prewarm did move the state
  }
}

// With every gate weight and bias zero each step halves the cell state and the
// hidden state follows it; from a zero state the output is exactly the head bias.
TEST(LSTMModels, ZeroGatesFromAZeroStateGiveTheHeadBias) {
  json doc = FixtureJson("keras_3x5.json");
  for (size_t i = 0; i + 1 < doc["layers"].size(); ++i) {
    for (auto& w : doc["layers"][i]["weights"]) {
      const auto n = Ravlin::FlattenWeights(w).size();
      w = std::vector<float>(n, 0.0f);
    }
  }
  doc["layers"].back()["weights"][1] = {0.375};
  InternalLSTMModelDyn model;
  ASSERT_TRUE(model.CreateModelFromKerasJson(doc));
  model.Prewarm();
  for (float y : Stream(model, TestInput(300))) ASSERT_EQ(y, 0.375f);
}

// A nonzero initial cell state with zero gates decays by exactly 1/2 a step.
TEST(LSTMModels, ZeroGatesHalveTheLoadedCellState) {
  json doc = {{"version", "0.5.4"}, {"architecture", "LSTM"}, {"config", {{"num_layers", 1}, {"hidden_size", 5}}}};
  std::vector<float> w(4 * 5 * 6 + 6 * 5 + 5 + 1, 0.0f);
  const size_t cellAt = 4 * 5 * 6 + 4 * 5 + 5;
  w[cellAt + 2] = 0.8f;  // unit 2's initial cell state
  w[cellAt + 5 + 2] = 1.0f;  // head weight on unit 2
  doc["weights"] = w;
  InternalLSTMModelDyn model;
  ASSERT_TRUE(model.LoadFromVEKJson(doc));
  float c = 0.8f;
  for (float y : Stream(model, TestInput(20))) {
    c *= 0.5f;
    ASSERT_FLOAT_EQ(y, 0.5f * Ravlin::FastMath::Tanh(c));
  }
}

template <typename Model>
size_t AllocationsWhileProcessing(Model& model) {
  std::vector<float> in = TestInput(4096), out(in.size());
  vektest::StartCountingAllocations();
  for (size_t pos = 0; pos < in.size(); pos += 256) model.Process(in.data() + pos, out.data() + pos, 256);
  return vektest::StopCountingAllocations();
}

TEST(LSTMModels, ProcessAllocatesNothingInEitherSize) {
  Ravlin::InternalLSTMModelT<2, 16> fixed;
  ASSERT_TRUE(fixed.LoadFromVEKJson(FixtureJson("lstm_2x16.vek")));
  EXPECT_EQ(AllocationsWhileProcessing(fixed), 0u);
  for (const char* file : {"lstm_2x16.vek", "lstm_4x3.vek", "lstm_1x5.vek"}) {
    InternalLSTMModelDyn dyn;
    ASSERT_TRUE(dyn.LoadFromVEKJson(FixtureJson(file)));
    EXPECT_EQ(AllocationsWhileProcessing(dyn), 0u) << file;
  }
}

// Floats beyond what the shape needs are ignored; a reload starts again from
// the file's state.
TEST(LSTMModels, SurplusWeightsAreIgnoredAndReloadsRestoreTheState) {
  json doc = FixtureJson("lstm_1x8.vek");
  const std::vector<float> input = TestInput(500);
  Ravlin::InternalLSTMModelT<1, 8> model;
  ASSERT_TRUE(model.LoadFromVEKJson(doc));
  const std::vector<float> first = Stream(model, input);
  for (int i = 0; i < 55; ++i) doc["weights"].push_back(100.0f);
  ASSERT_TRUE(model.LoadFromVEKJson(doc));
  EXPECT_EQ(Stream(model, input), first);

  InternalLSTMModelDyn dyn;
  doc["config"] = {{"num_layers", 1}, {"hidden_size", 8}, {"input_size", 3}};
  ASSERT_TRUE(dyn.LoadFromVEKJson(doc));
  EXPECT_LT(vektest::MaxAbsDiff(Stream(dyn, input), first), 1e-6);
}

// Before a successful load, and after a load that failed half-way, there is
// no network: both sizes output silence (and prewarm without harm) instead of
// stepping a missing or half-filled one.
TEST(LSTMModels, WithoutALoadedNetworkTheOutputIsSilence) {
  json good = FixtureJson("lstm_1x8.vek");
  json short_list = good;
  short_list["weights"].erase(short_list["weights"].end() - 1);
  json keras_bad = FixtureJson("keras_1x16.json");
  keras_bad["layers"][0]["weights"][2] = json::array();  // a bias list shorter than the layer

  auto silent = [](Ravlin::NeuralModel& model) {
    const std::vector<float> input = TestInput(100);
    std::vector<float> output(input.size(), 1.0f);
    model.Prewarm();
    model.Process(const_cast<float*>(input.data()), output.data(), output.size());
    return output == std::vector<float>(output.size(), 0.0f);
  };
  Ravlin::InternalLSTMModelT<1, 8> fixed;
  InternalLSTMModelDyn dyn;
  EXPECT_TRUE(silent(fixed));
  EXPECT_TRUE(silent(dyn));
  ASSERT_TRUE(fixed.LoadFromVEKJson(good));
  ASSERT_TRUE(dyn.LoadFromVEKJson(good));
  EXPECT_THROW(fixed.LoadFromVEKJson(short_list), std::runtime_error);
  EXPECT_THROW(dyn.LoadFromVEKJson(short_list), std::runtime_error);
  EXPECT_TRUE(silent(fixed));
  EXPECT_TRUE(silent(dyn));

  Ravlin::InternalLSTMModelT<1, 16> keras;
  EXPECT_THROW(keras.CreateModelFromKerasJson(keras_bad), std::runtime_error);
  EXPECT_TRUE(silent(keras));
}

}  // namespace
