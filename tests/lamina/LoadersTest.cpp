// Where each kind's Keras-style weights land: small hand-computed cases whose
// results change when a kernel is transposed, a tap order is reversed or a
// gate block is moved.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lamina/LaminaLoader.h"

namespace {

using json = nlohmann::json;
using Frames = std::vector<std::vector<float>>;

// Runs the frames through the model read from a one-layer document and
// returns the last layer's whole output per frame.
Frames RunModel(int inSize, json layer, const Frames& frames) {
  const json doc = {{"in_shape", {inSize}}, {"layers", {std::move(layer)}}};
  auto model = Lamina::json_parser::parseJson<float, Ravlin::FastMathsProvider>(doc, false);
  EXPECT_TRUE(model);
  if (!model) return {};
  model->reset();
  Frames out;
  for (const auto& frame : frames) {
    model->forward(frame.data());
    out.emplace_back(model->getOutputs(), model->getOutputs() + model->getOutSize());
  }
  return out;
}

void ExpectNear(const Frames& actual, const Frames& expected, double tol = 1e-6) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t n = 0; n < actual.size(); ++n) {
    ASSERT_EQ(actual[n].size(), expected[n].size()) << "frame " << n;
    for (size_t i = 0; i < actual[n].size(); ++i)
      EXPECT_NEAR(actual[n][i], expected[n][i], tol) << "frame " << n << " element " << i;
  }
}

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST(LaminaLoaders, DenseKernelIsInputMajorAndBiasOptional) {
  const json kernel = {{1, 2, 3}, {4, 5, 6}};
  ExpectNear(RunModel(2, {{"type", "dense"}, {"shape", {3}}, {"weights", {kernel, {0.1, 0.2, 0.3}}}}, {{1, 10}}),
             {{41.1f, 52.2f, 63.3f}}, 1e-5);
  ExpectNear(RunModel(2, {{"type", "dense"}, {"shape", {3}}, {"weights", {kernel}}}, {{1, 10}}), {{41, 52, 63}});
  // A row the file leaves short keeps zeros; an empty extra row is no error.
  ExpectNear(RunModel(2, {{"type", "dense"}, {"shape", {3}}, {"weights", {{{1}, {4, 5, 6}, json::array()}}}}, {{1, 10}}),
             {{41, 50, 60}});
}

TEST(LaminaLoaders, Conv1DTapsAreOldestFirstInTheFile) {
  const json layer = {{"type", "conv1d"}, {"shape", {1}}, {"kernel_size", {3}}, {"dilation", {2}},
                      {"weights", {{{{1}}, {{2}}, {{3}}}, {0.5}}}};
  // An impulse reaches the output through the file's last tap first.
  ExpectNear(RunModel(1, layer, {{1}, {0}, {0}, {0}, {0}, {0}}), {{3.5}, {0.5}, {2.5}, {0.5}, {1.5}, {0.5}});
}

TEST(LaminaLoaders, Conv1DGroupsSeeOnlyTheirOwnChannels) {
  // kernel [tap][input within group][output]; outputs 0 and 1 are groups 0 and 1.
  const json layer = {{"type", "conv1d"}, {"shape", {2}}, {"kernel_size", 1}, {"dilation", 1}, {"groups", 2},
                      {"weights", {{{{1, 10}, {2, 20}}}, {0, 0}}}};
  ExpectNear(RunModel(4, layer, {{1, 2, 3, 4}}), {{1 * 1 + 2 * 2, 10 * 3 + 20 * 4}});
}

TEST(LaminaLoaders, Conv2DTimeTapZeroIsTheOldestFrame) {
  // One input filter, two features, two output filters, two time taps, one
  // feature tap; kernel [time tap][feature tap][filter in][filter out].
  const json layer = {{"type", "conv2d"}, {"shape", {nullptr, nullptr, 2, 2}}, {"kernel_size_time", {2}},
                      {"kernel_size_feature", {1}}, {"dilation", {1}}, {"strides", {1}},
                      {"num_filters_in", {1}}, {"num_features_in", {2}}, {"num_filters_out", {2}},
                      {"padding", "valid"}, {"weights", {{{{{1, 10}}}, {{{2, 20}}}}, {0.5, -0.5}}}};
  // Output element f * 2 + c: filter c at feature f.
  ExpectNear(RunModel(2, layer, {{1, 3}, {5, 7}}),
             {{2 + 0.5f, 20 - 0.5f, 6 + 0.5f, 60 - 0.5f},
              {10 + 1 + 0.5f, 100 + 10 - 0.5f, 14 + 3 + 0.5f, 140 + 30 - 0.5f}});
  // Two feature taps over two features: one output position.
  const json wide = {{"type", "conv2d"}, {"shape", {1}}, {"kernel_size_time", {1}}, {"kernel_size_feature", {2}},
                     {"dilation", {1}}, {"strides", {1}}, {"num_filters_in", {1}}, {"num_features_in", {2}},
                     {"num_filters_out", {1}}, {"padding", "valid"}, {"weights", {{{{{3}}, {{5}}}}, {0}}}};
  ExpectNear(RunModel(2, wide, {{1, 10}}), {{53}});
}

TEST(LaminaLoaders, LSTMGateBlocksAreReorderedFromTheFile) {
  // Zero kernels, bias i = 1, f = 2, c~ = 3, o = 4 in the file's order.
  const json layer = {{"type", "lstm"}, {"shape", {1}}, {"weights", {json::array(), json::array(), {1, 2, 3, 4}}}};
  const double i = Sigmoid(1), f = Sigmoid(2), g = std::tanh(3.0), o = Sigmoid(4);
  const double c1 = i * g, c2 = f * c1 + i * g;
  ExpectNear(RunModel(1, layer, {{0}, {0}}), {{float(o * std::tanh(c1))}, {float(o * std::tanh(c2))}}, 2e-6);
}

TEST(LaminaLoaders, LSTMKernelRowsFollowTheFileOrder) {
  // Kernel row of the one input: i, f, c~, o weights 1, 0, 2, 3; recurrent
  // row: 0, 0, 0, 0.5 (only the output gate sees h).
  const json layer = {{"type", "lstm"}, {"shape", {1}},
                      {"weights", {{{1, 0, 2, 3}}, {{0, 0, 0, 0.5}}, {0, 0, 0, 0}}}};
  const double x = 0.7;
  const double c1 = Sigmoid(x) * std::tanh(2 * x);
  const double h1 = Sigmoid(3 * x) * std::tanh(c1);
  const double c2 = 0.5 * c1 + Sigmoid(x) * std::tanh(2 * x);
  const double h2 = Sigmoid(3 * x + 0.5 * h1) * std::tanh(c2);
  ExpectNear(RunModel(1, layer, {{float(x)}, {float(x)}}), {{float(h1)}, {float(h2)}}, 2e-6);
}

TEST(LaminaLoaders, GRUBiasRowsAreInputThenRecurrent) {
  // Input bias z = 1, r = 2, candidate = 3; no recurrent bias row.
  const json layer = {{"type", "gru"}, {"shape", {1}}, {"weights", {json::array(), json::array(), {{1, 2, 3}}}}};
  const double z = Sigmoid(1), n = std::tanh(3.0);
  const double h1 = (1 - z) * n, h2 = (1 - z) * n + z * h1;
  ExpectNear(RunModel(1, layer, {{0}, {0}}), {{float(h1)}, {float(h2)}}, 2e-6);
  // The recurrent candidate bias is scaled by the reset gate.
  const json recurrent = {{"type", "gru"}, {"shape", {1}},
                          {"weights", {json::array(), json::array(), {{0, 0, 0}, {0, 0, 3}}}}};
  const double n2 = std::tanh(0.5 * 3.0);
  ExpectNear(RunModel(1, recurrent, {{0}}), {{float(0.5 * n2)}}, 2e-6);
}

TEST(LaminaLoaders, PReLUAlphasBroadcastOrFillFromTheFront) {
  const json one = {{"type", "prelu"}, {"shape", {4}}, {"weights", {{{0.5}}}}};
  ExpectNear(RunModel(4, one, {{-2, -4, 3, -1}}), {{-1, -2, 3, -0.5}});
  const json two = {{"type", "prelu"}, {"shape", {4}}, {"weights", {{{0.1, 0.2}, {9, 9, 9, 9}}}}};
  ExpectNear(RunModel(4, two, {{-2, -2, -2, 3}}), {{-0.2f, -0.4f, 0, 3}});
}

TEST(LaminaLoaders, BatchNormListsByCount) {
  auto bn = [](json weights) {
    return json{{"type", "batchnorm"}, {"shape", {2}}, {"epsilon", 0}, {"weights", std::move(weights)}};
  };
  // Two lists: mean and variance; gamma 1 and beta 0.
  ExpectNear(RunModel(2, bn({{0, 0}, {4, 9}}), {{2, 3}}), {{1, 1}});
  // Four lists: gamma, beta, mean, variance.
  ExpectNear(RunModel(2, bn({{2, 3}, {1, -1}, {1, 0}, {4, 9}}), {{3, 3}}), {{2 * 2 / 2.0f + 1, 3 * 3 / 3.0f - 1}});
  // Epsilon from the file.
  json eps = bn({{0, 0}, {3, 8}});
  eps["epsilon"] = 1;
  ExpectNear(RunModel(2, eps, {{2, 3}}), {{1, 1}});
  // 2-D: parameters per input filter, frames feature-major.
  const json bn2d = {{"type", "batchnorm2d"}, {"shape", {6}}, {"num_filters_in", 2}, {"num_features_in", 3},
                     {"epsilon", 0}, {"weights", {{1, 2}, {1, 4}}}};
  ExpectNear(RunModel(6, bn2d, {{5, 5, 5, 5, 5, 5}}), {{4, 1.5f, 4, 1.5f, 4, 1.5f}});
}

}  // namespace
