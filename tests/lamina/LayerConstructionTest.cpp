// The layer library refuses parameters it cannot run and weight lists its
// setters cannot fill, naming what is wrong.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lamina/Lamina.h"
#include "support/LayerTesting.h"

namespace {

using Lamina::DefaultMathsProvider;
using Ravlin::FastMathsProvider;
using laminatest::Vec;

// Every case must throw std::invalid_argument with a message containing its mentions text, so a
// refusal for some other reason still fails. An exception of another type leaves the loop and ends
// the test, and the cases after it do not run.
TEST(LaminaConstruction, RefusesInvalidParameters) {
  struct Case {
    const char* what;
    // Holds the construction back until the loop calls it inside the try; building the table
    // constructs no layer.
    std::function<void()> build;
    const char* mentions;
  };
  // The overflow cases use arguments that are valid one by one but whose product leaves a 32-bit
  // int: 65536 filters times 65536 features is 2^32, about 2^20 taps times a dilation of 2^20 is
  // near 2^40, and four gates times 2^30 hidden units is 2^32.
  const std::vector<Case> cases = {
      {"dense in 0", [] { Lamina::Dense<float>(0, 1); }, "input size"},
      {"dense out -1", [] { Lamina::Dense<float>(1, -1); }, "output size"},
      {"batchnorm 0", [] { Lamina::BatchNorm1DLayer<float>(0); }, "size"},
      {"batchnorm2d features 0", [] { Lamina::BatchNorm2DLayer<float>(2, 0); }, "num_features_in"},
      {"batchnorm2d overflow", [] { Lamina::BatchNorm2DLayer<float>(1 << 16, 1 << 16); }, "frame size"},
      {"activation 0", [] { Lamina::TanhActivation<float, FastMathsProvider>(0); }, "size"},
      {"prelu -3", [] { Lamina::PReLUActivation<float>(-3); }, "size"},
      {"conv1d groups 0", [] { Lamina::Conv1D<float>(4, 4, 3, 1, 0); }, "groups"},
      {"conv1d groups 3 of 4", [] { Lamina::Conv1D<float>(4, 6, 3, 1, 3); }, "must divide"},
      {"conv1d groups 2 of out 3", [] { Lamina::Conv1D<float>(4, 3, 3, 1, 2); }, "must divide"},
      {"conv1d kernel 0", [] { Lamina::Conv1D<float>(1, 1, 0, 1, 1); }, "kernel size"},
      {"conv1d dilation 0", [] { Lamina::Conv1D<float>(1, 1, 2, 0, 1); }, "dilation"},
      {"conv1d history overflow", [] { Lamina::Conv1D<float>(1, 1, 1 << 20, 1 << 20, 1); }, "history"},
      {"conv1d out 0", [] { Lamina::Conv1D<float>(2, 0, 2, 1, 1); }, "output size"},
      {"stateless stride 0", [] { Lamina::Conv1DStateless<float>(1, 4, 1, 2, 0, true); }, "stride"},
      {"stateless wide valid kernel", [] { Lamina::Conv1DStateless<float>(1, 4, 1, 5, 1, true); },
       "must not exceed"},
      {"conv2d wide valid kernel", [] { Lamina::Conv2D<float>(1, 4, 1, 2, 5, 1, 1, true); }, "must not exceed"},
      {"conv2d time kernel 0", [] { Lamina::Conv2D<float>(1, 4, 1, 0, 2, 1, 1, true); }, "kernel_size_time"},
      {"conv2d dilation 0", [] { Lamina::Conv2D<float>(1, 4, 1, 2, 2, 0, 1, false); }, "dilation"},
      {"conv2d filters out 0", [] { Lamina::Conv2D<float>(1, 4, 0, 2, 2, 1, 1, false); }, "num_filters_out"},
      {"gru hidden 0", [] { Lamina::GRULayer<float, FastMathsProvider>(1, 0); }, "hidden size"},
      {"gru in 0", [] { Lamina::GRULayer<float, FastMathsProvider>(0, 4); }, "input size"},
      {"lstm hidden 0", [] { Lamina::LSTMLayer<float, DefaultMathsProvider>(1, 0); }, "hidden size"},
      {"lstm hidden overflow", [] { Lamina::LSTMLayer<float, DefaultMathsProvider>(1, 1 << 30); }, "gate rows"},
  };
  for (const Case& c : cases) {
    try {
      c.build();
      // Reached only when the constructor returned normally. The failure is non-fatal, so the
      // remaining cases are still tried.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // Same padding never runs out of positions, whatever the kernel.
  EXPECT_EQ(Lamina::Conv2D<float>(1, 4, 1, 2, 5, 1, 1, false).getNumFeaturesOut(), 4);
}

TEST(LaminaConstruction, SettersRefuseListsTheyCannotFill) {
  // Two inputs and three outputs: the bias needs three values and the weights three rows of two.
  // The calls below give a short bias, a missing row and a short middle row.
  Lamina::Dense<float> dense(2, 3);
  EXPECT_THROW(dense.setBias({1, 2}), std::invalid_argument);
  EXPECT_THROW(dense.setWeights({{1, 2}, {3, 4}}), std::invalid_argument);
  EXPECT_THROW(dense.setWeights({{1, 2}, {3}, {5, 6}}), std::invalid_argument);
  // With two groups each output sees one input channel, so its kernel is one row of three taps;
  // the second output's row has two.
  Lamina::Conv1D<float> conv(2, 2, 3, 1, 2);
  EXPECT_THROW(conv.setWeights({{{1, 2, 3}}, {{1, 2}}}), std::invalid_argument);
  // The kernel is indexed by time tap, output filter, input filter and feature tap, here 2 x 2 x 1
  // x 2. Short kernels raise out_of_range, which is not derived from invalid_argument, so the two
  // expectations are not interchangeable.
  Lamina::Conv2D<float> conv2d(1, 3, 2, 2, 2, 1, 1, true);
  EXPECT_THROW(conv2d.setWeights({{{{1, 2}}, {{3, 4}}}}), std::out_of_range);    // one time tap of two
  EXPECT_THROW(conv2d.setWeights({{{{1, 2}}, {{3}}}, {}}), std::out_of_range);   // short feature taps
  EXPECT_THROW(conv2d.setBias({1}), std::invalid_argument);
  // Three gate blocks of two units make rows of 6: the bias list has one full row but lacks the
  // second, and the input row is one value short.
  Lamina::GRULayer<float, FastMathsProvider> gru(1, 2);
  EXPECT_THROW(gru.setBiasWeights({Vec(6, 0.0f)}), std::invalid_argument);
  EXPECT_THROW(gru.setInputWeights({Vec(5, 0.0f)}), std::invalid_argument);
  // Four gate blocks of two units need 8 bias values, so 7 is refused. The recurrent row has the
  // full length, but two hidden units need two rows.
  Lamina::LSTMLayer<float, FastMathsProvider> lstm(1, 2);
  EXPECT_THROW(lstm.setBiasWeights(Vec(7, 0.0f)), std::invalid_argument);
  EXPECT_THROW(lstm.setRecurrentWeights({Vec(8, 0.0f)}), std::invalid_argument);
}

}  // namespace
