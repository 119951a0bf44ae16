// Keras-style files through vek_engine against the same networks in PyTorch
// (fixtures/make_fixtures.py), including the 2048-sample prewarm of the load.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frontend/NeuralModelLoader.h"
#include "support/TestSupport.h"

namespace {

using json = nlohmann::json;

struct Case {
  std::filesystem::path model;
  std::vector<float> input;
  std::vector<double> expected;
  double sampleRate;
};

Case LoadCase(const std::string& name) {
  const json c = vektest::ReadJson(vektest::SourcePath("tests/lamina/fixtures/reader/" + name + ".case.json"));
  Case out;
  out.model = vektest::WriteJson(name + c.at("extension").get<std::string>(), c.at("model"));
  out.input = c.at("input").get<std::vector<float>>();
  out.expected = c.at("output").get<std::vector<double>>();
  out.sampleRate = c.at("model").at("samplerate").get<double>();
  return out;
}

double WorstError(const std::vector<float>& out, const std::vector<double>& expected) {
  double worst = 0;
  for (size_t n = 0; n < out.size(); ++n)
    worst = std::max(worst, std::fabs(out[n] - expected[n]) / std::max(1.0, std::fabs(expected[n])));
  return worst;
}

// Runs the case at several block sizes: every run must give the same samples
// and match PyTorch.
void ExpectMatchesPyTorch(const std::string& name) {
  const Case c = LoadCase(name);
  char startLine[512];
  std::snprintf(startLine, sizeof startLine, "VEK engine: loaded %s (static=0, sr=%.0f)\n", c.model.c_str(),
                c.sampleRate);
  std::vector<float> first;
  for (int block : {1, 7, 64, 4096}) {
    SCOPED_TRACE(testing::Message() << name << ", block size " << block);
    const auto result = vektest::RunEngine({c.model.string(), std::to_string(block)}, vektest::FloatsToBytes(c.input));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.rfind(startLine, 0), 0u) << result.err;
    const std::vector<float> out = vektest::BytesToFloats(result.out);
    ASSERT_EQ(out.size(), c.input.size());
    if (first.empty()) {
      first = out;
      EXPECT_LT(WorstError(out, c.expected), 1e-5);
    } else {
      EXPECT_EQ(out, first);
    }
  }
}

TEST(LaminaEndToEnd, DenseStack) { ExpectMatchesPyTorch("dense_stack"); }
TEST(LaminaEndToEnd, Conv1DStack) { ExpectMatchesPyTorch("conv1d_stack"); }
TEST(LaminaEndToEnd, Conv2DAndBatchNorm) { ExpectMatchesPyTorch("conv2d_batchnorm"); }
TEST(LaminaEndToEnd, GRU) { ExpectMatchesPyTorch("gru"); }
TEST(LaminaEndToEnd, LSTMAfterDense) { ExpectMatchesPyTorch("lstm_after_dense"); }
// Runs as one fused LSTM-and-dense loop in the adapter.
TEST(LaminaEndToEnd, LSTMThenDense) { ExpectMatchesPyTorch("lstm_dense"); }
TEST(LaminaEndToEnd, EveryActivation) { ExpectMatchesPyTorch("activations"); }

// A stack that starts with "lstm" goes to the layer library directly when the
// loader's LSTM mode says so.
TEST(LaminaEndToEnd, LSTMStackInLayerLibraryMode) {
  const Case c = LoadCase("lstm_first");
  Ravlin::NeuralModelLoader loader;
  loader.lstmLoadMode = Ravlin::EModelLoadMode::Lamina;
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(c.model, true));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetLoadMode(), Ravlin::EModelLoadMode::Lamina);
  std::vector<float> input = c.input, out(input.size());
  model->Process(input.data(), out.data(), input.size());
  EXPECT_LT(WorstError(out, c.expected), 1e-5);
}

// Two LSTM layers of different sizes: the engine's own LSTM models decline
// the file and the layer library takes it.
TEST(LaminaEndToEnd, LSTMStackTheEnginesOwnModelsDecline) {
  const Case c = LoadCase("lstm_first");
  Ravlin::NeuralModelLoader loader;
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(c.model, true));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetLoadMode(), Ravlin::EModelLoadMode::Lamina);
  ExpectMatchesPyTorch("lstm_first");
}

TEST(LaminaEndToEnd, LoaderKeepsTheFilesCalibration) {
  const Case c = LoadCase("dense_stack");
  Ravlin::NeuralModelLoader loader;
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(c.model, true));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetLoadMode(), Ravlin::EModelLoadMode::Lamina);
  EXPECT_EQ(model->GetSampleRate(), 44100.0f);
  EXPECT_FLOAT_EQ(model->GetRecommendedInputDBAdjustment(), 9.5f);
  EXPECT_FLOAT_EQ(model->GetRecommendedOutputDBAdjustment(), -3.0f);
}

}  // namespace
