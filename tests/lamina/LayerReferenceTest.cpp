// The layers without a maths provider, and a chain of layers in one model,
// against PyTorch on streams of random weights and inputs (the GRU, the LSTM
// and the activations, with both providers: ProviderReferenceTest.cpp).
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
#include "support/LayerTesting.h"

namespace {

using json = nlohmann::json;
using Ravlin::FastMathsProvider;
using namespace laminatest;  // fixture, flat, runStream, expectClose, tolerances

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
