// Every layer kind against PyTorch on streams of random weights and inputs.
// The fixtures (fixtures/*.json) hold the weights in the layout the setters
// take, the input stream and torch's float64 output; make_fixtures.py wrote
// them. The gate blocks, tap orders and kernel layouts in the fixtures are
// chosen per case so that a transposed kernel, reversed taps or swapped gate
// blocks give errors far above the tolerances.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lamina/Lamina.h"
#include "support/TestSupport.h"

namespace {

using json = nlohmann::json;
using Lamina::DefaultMathsProvider;
using Ravlin::FastMathsProvider;

json fixture(const std::string& name) { return vektest::ReadJson(vektest::SourcePath("tests/lamina/fixtures/layers/" + name)); }

std::vector<float> flat(const json& rows) {
  std::vector<float> out;
  for (const auto& row : rows) {
    if (row.is_array())
      for (const auto& v : row) out.push_back(v.get<float>());
    else
      out.push_back(row.get<float>());
  }
  return out;
}

// Runs the frames of `input` ([T][in] or [T]) through the layer, one forward
// each, and returns the outputs concatenated.
std::vector<float> runStream(Lamina::Layer<float>& layer, const json& input) {
  const std::vector<float> x = flat(input);
  const size_t in = layer.getInSize(), out = layer.getOutSize();
  const size_t frames = x.size() / in;
  std::vector<float> y(frames * out, -12345.0f);
  for (size_t t = 0; t < frames; ++t) layer.forward(x.data() + t * in, y.data() + t * out);
  return y;
}

void expectClose(const std::vector<float>& actual, const json& expected, double tolerance, const std::string& what) {
  const std::vector<float> want = flat(expected);
  ASSERT_EQ(actual.size(), want.size()) << what;
  const double err = vektest::MaxAbsDiff(actual, want);
  EXPECT_LE(err, tolerance) << what;
}

// Both providers share the clamped tanh, which is within a few ulp of tanh;
// the fast sigmoid rides on it. Long recurrent streams accumulate rounding.
constexpr double kExactTol = 1e-5;
constexpr double kFastTol = 2e-5;

TEST(LaminaReference, DenseMatchesLinear) {
  for (const auto& c : fixture("dense.json")) {
    Lamina::Dense<float> dense(c.at("inSize"), c.at("outSize"));
    dense.setWeights(c.at("weights").get<std::vector<std::vector<float>>>());
    dense.setBias(c.at("bias").get<std::vector<float>>());
    expectClose(runStream(dense, c.at("input")), c.at("output"), kExactTol, "dense " + c.at("inSize").dump());
  }
}

TEST(LaminaReference, BatchNormMatchesEvalMode) {
  for (const auto& c : fixture("batchnorm.json")) {
    const auto set = [&](auto& bn) {
      // The reader's order: parameters first, epsilon last.
      bn.setGamma(c.at("gamma").get<std::vector<float>>());
      bn.setBeta(c.at("beta").get<std::vector<float>>());
      bn.setRunningMean(c.at("mean").get<std::vector<float>>());
      bn.setRunningVariance(c.at("variance").get<std::vector<float>>());
      bn.setEpsilon(c.at("epsilon").get<float>());
      expectClose(runStream(bn, c.at("input")), c.at("output"), kExactTol, c.at("kind"));
    };
    if (c.at("kind") == "1d") {
      Lamina::BatchNorm1DLayer<float> bn(c.at("filters"));
      set(bn);
    } else {
      Lamina::BatchNorm2DLayer<float> bn(c.at("filters"), c.at("features"));
      set(bn);
    }
  }
}

TEST(LaminaReference, Conv1DMatchesCausalConv1d) {
  for (const auto& c : fixture("conv1d.json")) {
    Lamina::Conv1D<float> conv(c.at("inSize"), c.at("outSize"), c.at("kernelSize"), c.at("dilation"), c.at("groups"));
    conv.setWeights(c.at("weights").get<std::vector<std::vector<std::vector<float>>>>());
    conv.setBias(c.at("bias").get<std::vector<float>>());
    const std::string what = "conv1d K " + c.at("kernelSize").dump() + " groups " + c.at("groups").dump();
    expectClose(runStream(conv, c.at("input")), c.at("output"), kExactTol, what);
    // A reset brings back the fresh layer.
    conv.reset();
    expectClose(runStream(conv, c.at("input")), c.at("output"), kExactTol, what + " after reset");
  }
}

TEST(LaminaReference, Conv2DMatchesConv2d) {
  for (const auto& c : fixture("conv2d.json")) {
    Lamina::Conv2D<float> conv(c.at("filtersIn"), c.at("featuresIn"), c.at("filtersOut"), c.at("kernelTime"),
                               c.at("kernelFeature"), c.at("dilation"), c.at("stride"), c.at("valid").get<bool>());
    const std::string what = "conv2d Kt " + c.at("kernelTime").dump() + " S " + c.at("stride").dump() +
                             (c.at("valid").get<bool>() ? " valid" : " same");
    ASSERT_EQ(conv.getNumFeaturesOut(), c.at("featuresOut").get<int>()) << what;
    conv.setWeights(c.at("weights").get<std::vector<std::vector<std::vector<std::vector<float>>>>>());
    conv.setBias(c.at("bias").get<std::vector<float>>());
    expectClose(runStream(conv, c.at("input")), c.at("output"), kExactTol, what);
    conv.reset();
    expectClose(runStream(conv, c.at("input")), c.at("output"), kExactTol, what + " after reset");
  }
}

template <typename Provider>
void checkGru(double tolerance) {
  for (const auto& c : fixture("gru.json")) {
    Lamina::GRULayer<float, Provider> gru(c.at("inSize"), c.at("hidden"));
    gru.setInputWeights(c.at("inputWeights").get<std::vector<std::vector<float>>>());
    gru.setRecurrentWeights(c.at("recurrentWeights").get<std::vector<std::vector<float>>>());
    gru.setBiasWeights(c.at("bias").get<std::vector<std::vector<float>>>());
    const std::string what = "gru H " + c.at("hidden").dump();
    expectClose(runStream(gru, c.at("input")), c.at("output"), tolerance, what);
    gru.reset();
    expectClose(runStream(gru, c.at("input")), c.at("output"), tolerance, what + " after reset");
  }
}

TEST(LaminaReference, GRUMatchesTorchGRUDefaultProvider) { checkGru<DefaultMathsProvider>(kExactTol); }
TEST(LaminaReference, GRUMatchesTorchGRUFastProvider) { checkGru<FastMathsProvider>(kFastTol); }

template <typename Provider>
void checkLstm(double tolerance) {
  for (const auto& c : fixture("lstm.json")) {
    Lamina::LSTMLayer<float, Provider> lstm(c.at("inSize"), c.at("hidden"));
    lstm.setInputWeights(c.at("inputWeights").get<std::vector<std::vector<float>>>());
    lstm.setRecurrentWeights(c.at("recurrentWeights").get<std::vector<std::vector<float>>>());
    lstm.setBiasWeights(c.at("bias").get<std::vector<float>>());
    const std::string what = "lstm H " + c.at("hidden").dump();
    expectClose(runStream(lstm, c.at("input")), c.at("output"), tolerance, what);
    lstm.reset();
    expectClose(runStream(lstm, c.at("input")), c.at("output"), tolerance, what + " after reset");
  }
}

TEST(LaminaReference, LSTMMatchesTorchLSTMDefaultProvider) { checkLstm<DefaultMathsProvider>(kExactTol); }
TEST(LaminaReference, LSTMMatchesTorchLSTMFastProvider) { checkLstm<FastMathsProvider>(kFastTol); }

template <typename Provider>
std::unique_ptr<Lamina::Activation<float>> makeActivation(const json& c) {
  const std::string name = c.at("name");
  const int size = static_cast<int>(c.at("input").size());
  if (name == "tanh") return std::make_unique<Lamina::TanhActivation<float, Provider>>(size);
  if (name == "sigmoid") return std::make_unique<Lamina::SigmoidActivation<float, Provider>>(size);
  if (name == "relu") return std::make_unique<Lamina::ReLuActivation<float>>(size);
  if (name == "softmax") return std::make_unique<Lamina::SoftmaxActivation<float, Provider>>(size);
  if (name == "elu") return std::make_unique<Lamina::ELuActivation<float, Provider>>(size, 1.0f);
  auto prelu = std::make_unique<Lamina::PReLUActivation<float>>(size);
  prelu->setAlphaValues(c.at("alphas").get<std::vector<float>>());
  return prelu;
}

template <typename Provider>
void checkActivations(double tolerance) {
  for (const auto& c : fixture("activations.json")) {
    auto act = makeActivation<Provider>(c);
    EXPECT_EQ(act->getName(), c.at("name").get<std::string>());
    std::vector<float> x = flat(c.at("input")), y(x.size(), -1.0f);
    act->forward(x.data(), y.data());
    expectClose(y, c.at("output"), tolerance, c.at("name").get<std::string>() + " of " + std::to_string(x.size()));
  }
}

TEST(LaminaReference, ActivationsMatchTorchFastProvider) { checkActivations<FastMathsProvider>(2e-6); }
TEST(LaminaReference, ActivationsMatchTorchDefaultProvider) { checkActivations<DefaultMathsProvider>(2e-6); }

// conv1d -> tanh -> lstm -> dense in one model, against the same chain in torch.
TEST(LaminaReference, ModelChainMatchesTorch) {
  const json c = fixture("model.json").at(0);
  Lamina::Model<float> model(1);
  auto* conv = new Lamina::Conv1D<float>(1, 4, 3, 2, 1);
  model.addLayer(conv);
  conv->setWeights(c.at("convWeights").get<std::vector<std::vector<std::vector<float>>>>());
  conv->setBias(c.at("convBias").get<std::vector<float>>());
  model.addLayer(new Lamina::TanhActivation<float, FastMathsProvider>(model.getNextInSize()));
  auto* lstm = new Lamina::LSTMLayer<float, FastMathsProvider>(model.getNextInSize(), 6);
  model.addLayer(lstm);
  lstm->setInputWeights(c.at("lstmInputWeights").get<std::vector<std::vector<float>>>());
  lstm->setRecurrentWeights(c.at("lstmRecurrentWeights").get<std::vector<std::vector<float>>>());
  lstm->setBiasWeights(c.at("lstmBias").get<std::vector<float>>());
  auto* dense = new Lamina::Dense<float>(model.getNextInSize(), 1);
  model.addLayer(dense);
  dense->setWeights(c.at("denseWeights").get<std::vector<std::vector<float>>>());
  dense->setBias(c.at("denseBias").get<std::vector<float>>());
  model.reset();

  const std::vector<float> x = flat(c.at("input"));
  const auto run = [&] {
    std::vector<float> y;
    for (float v : x) y.push_back(model.forward(&v));
    return y;
  };
  const std::vector<float> first = run();
  expectClose(first, c.at("output"), kFastTol, "model");
  model.reset();
  EXPECT_EQ(run(), first) << "reset must reproduce the fresh model exactly";
}

}  // namespace
