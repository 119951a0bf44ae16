// The layers that take a maths provider (GRU, LSTM and the activations)
// against PyTorch, with each provider: streams of random weights and inputs
// from fixtures/layers/*.json (see LayerReferenceTest.cpp).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lamina/Lamina.h"
#include "support/LayerTesting.h"

namespace {

using json = nlohmann::json;
using Lamina::DefaultMathsProvider;
using Ravlin::FastMathsProvider;
using namespace laminatest;  // fixture, flat, runStream, expectClose, tolerances

// Every fixture case builds a fresh layer, loads its three weight sets and runs the whole input
// stream. It then calls reset() and runs the same stream again against the same reference. The
// first run comes without a reset, so it also relies on a newly built layer starting from the
// reference's initial state. The second fails if reset() leaves anything behind from the first.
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

// Same two passes as checkGru, but reset() has two states to clear here, the hidden one and the
// cell.
template <typename Provider>
void checkLstm(double tolerance) {
  for (const auto& c : fixture("lstm.json")) {
    Lamina::LSTMLayer<float, Provider> lstm(c.at("inSize"), c.at("hidden"));
    lstm.setInputWeights(c.at("inputWeights").get<std::vector<std::vector<float>>>());
    lstm.setRecurrentWeights(c.at("recurrentWeights").get<std::vector<std::vector<float>>>());
    // The LSTM takes one flat bias list, where the GRU takes a list of rows.
    lstm.setBiasWeights(c.at("bias").get<std::vector<float>>());
    const std::string what = "lstm H " + c.at("hidden").dump();
    expectClose(runStream(lstm, c.at("input")), c.at("output"), tolerance, what);
    lstm.reset();
    expectClose(runStream(lstm, c.at("input")), c.at("output"), tolerance, what + " after reset");
  }
}

TEST(LaminaReference, LSTMMatchesTorchLSTMDefaultProvider) { checkLstm<DefaultMathsProvider>(kExactTol); }
TEST(LaminaReference, LSTMMatchesTorchLSTMFastProvider) { checkLstm<FastMathsProvider>(kFastTol); }

// The provider reaches only tanh, sigmoid, softmax and elu; relu and PReLU have no provider
// parameter, so both tests run the same code for them.
template <typename Provider>
std::unique_ptr<Lamina::Activation<float>> makeActivation(const json& c) {
  const std::string name = c.at("name");
  // Counts top-level entries, so "input" has to be a flat list for this size to agree with the
  // buffers in checkActivations.
  const int size = static_cast<int>(c.at("input").size());
  if (name == "tanh") return std::make_unique<Lamina::TanhActivation<float, Provider>>(size);
  if (name == "sigmoid") return std::make_unique<Lamina::SigmoidActivation<float, Provider>>(size);
  if (name == "relu") return std::make_unique<Lamina::ReLuActivation<float>>(size);
  if (name == "softmax") return std::make_unique<Lamina::SoftmaxActivation<float, Provider>>(size);
  if (name == "elu") return std::make_unique<Lamina::ELuActivation<float, Provider>>(size, 1.0f);
  // Any name not matched above ends up here and needs "alphas", or at() throws.
  auto prelu = std::make_unique<Lamina::PReLUActivation<float>>(size);
  prelu->setAlphaValues(c.at("alphas").get<std::vector<float>>());
  return prelu;
}

template <typename Provider>
void checkActivations(double tolerance) {
  for (const auto& c : fixture("activations.json")) {
    auto act = makeActivation<Provider>(c);
    // Also catches a fixture name that makeActivation did not know and turned into a PReLU.
    EXPECT_EQ(act->getName(), c.at("name").get<std::string>());
    // The -1 fill exposes outputs that forward() leaves unwritten: sigmoid, relu and softmax
    // cannot produce it.
    std::vector<float> x = flat(c.at("input")), y(x.size(), -1.0f);
    act->forward(x.data(), y.data());
    expectClose(y, c.at("output"), tolerance, c.at("name").get<std::string>() + " of " + std::to_string(x.size()));
  }
}

TEST(LaminaReference, ActivationsMatchTorchFastProvider) { checkActivations<FastMathsProvider>(2e-6); }
TEST(LaminaReference, ActivationsMatchTorchDefaultProvider) { checkActivations<DefaultMathsProvider>(2e-6); }

}  // namespace
