// The core's dilated convolution and channel mixing: hand-computed weight
// placement, PyTorch conv1d (dilation, groups) over streamed blocks, and
// the group-count refusals.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/conv1d.h"
#include "core/conv1x1.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

std::vector<float> Iota(int n, float start = 1.0f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST(Conv1D, TwoTapsPlaceWeightsByOutputInputTapAndTapZeroIsTheOldestFrame) {
  std::vector<float> w = Iota(10);  // w1..w8, then b1 b2 = 9 10
  auto it = w.begin();
  vek::Conv1D conv;
  conv.set_size_and_weights_(2, 2, 2, /*dilation=*/3, /*do_bias=*/true, 1, it);
  EXPECT_EQ(it, w.end());
  EXPECT_EQ(conv.get_num_weights(), 10);
  EXPECT_EQ(conv.weights[0](0, 1), 3.0f);  // w3
  EXPECT_EQ(conv.weights[1](1, 0), 6.0f);  // w6

  // An impulse on channel 0 at frame 0, then on channel 1 at frame 1.
  conv.SetMaxBufferSize(8);
  Eigen::MatrixXf x = Eigen::MatrixXf::Zero(2, 8);
  x(0, 0) = 1.0f;
  x(1, 1) = 1.0f;
  conv.Process(x, 8);
  // Frame 0 sees the current frame through W_1 = [[w2, w4], [w6, w8]].
  EXPECT_FLOAT_EQ(conv.output(0, 0), 2.0f + 9.0f);
  EXPECT_FLOAT_EQ(conv.output(1, 0), 6.0f + 10.0f);
  EXPECT_FLOAT_EQ(conv.output(0, 1), 4.0f + 9.0f);
  // Three frames later W_0 = [[w1, w3], [w5, w7]] reaches back to them.
  EXPECT_FLOAT_EQ(conv.output(0, 3), 1.0f + 9.0f);
  EXPECT_FLOAT_EQ(conv.output(1, 4), 7.0f + 10.0f);
  EXPECT_FLOAT_EQ(conv.output(0, 5), 9.0f);
}

TEST(Conv1D, GroupedAndPerChannelWeightOrder) {
  {  // in 4, out 2, groups 2: each output reads only its group's inputs
    std::vector<float> w = {1, 2, 3, 4};
    auto it = w.begin();
    vek::Conv1D conv;
    conv.set_size_and_weights_(4, 2, 1, 1, false, 2, it);
    Eigen::MatrixXf expected(2, 4);
    expected << 1, 2, 0, 0, 0, 0, 3, 4;
    EXPECT_EQ(conv.weights[0], expected);
    EXPECT_EQ(conv.get_num_weights(), 4);
  }
  {  // in = out = groups = 8, three taps: per channel its taps, then biases
    std::vector<float> w = Iota(32);
    auto it = w.begin();
    vek::Conv1D conv;
    conv.set_size_and_weights_(8, 8, 3, 1, true, 8, it);
    ASSERT_TRUE(conv.is_depthwise);
    EXPECT_EQ(conv.get_num_weights(), 32);
    EXPECT_EQ(conv.depthwise_weights[2](0), 3.0f);
    EXPECT_EQ(conv.depthwise_weights[0](1), 4.0f);
    EXPECT_EQ(conv.bias(7), 32.0f);
  }
}

// PyTorch's conv1d with left zero padding, streamed in ragged blocks that
// force rewinds of the history.
TEST(Conv1D, MatchesTorchConv1dOverRaggedBlocks) {
  const json cases = vektest::ReadJson(vektest::SourcePath("tests/core/wavenet/fixtures/conv_cases.json"));
  for (const json& c : cases) {
    SCOPED_TRACE(c.dump().substr(0, 80));
    std::vector<float> w = c.at("weights").get<std::vector<float>>();
    auto it = w.begin();
    vek::Conv1D conv;
    conv.set_size_and_weights_(c["in"], c["out"], c["kernel"], c["dilation"], c["bias"], c["groups"], it);
    ASSERT_EQ(it, w.end());
    ASSERT_EQ(conv.get_num_weights(), static_cast<int64_t>(w.size()));
    const auto in = c["input"].get<std::vector<std::vector<float>>>();
    const auto out = c["output"].get<std::vector<std::vector<float>>>();
    const int frames = static_cast<int>(in[0].size());

    for (const std::vector<int>& blocks : {std::vector<int>{8}, std::vector<int>{1}, std::vector<int>{4, 1, 3, 8, 5}}) {
      conv.SetMaxBufferSize(8);
      int t = 0, b = 0;
      while (t < frames) {
        const int n = std::min(blocks[b++ % blocks.size()], frames - t);
        Eigen::MatrixXf x(in.size(), n);
        for (size_t ch = 0; ch < in.size(); ++ch)
          for (int j = 0; j < n; ++j) x(ch, j) = in[ch][t + j];
        conv.Process(x, n);
        for (size_t o = 0; o < out.size(); ++o)
          for (int j = 0; j < n; ++j) ASSERT_NEAR(conv.output(o, j), out[o][t + j], 1e-5) << "frame " << t + j;
        t += n;
      }
    }
  }
}

TEST(Conv1D, SetMaxBufferSizeRestartsFromSilence) {
  std::vector<float> w = {0.5f, -1.0f, 2.0f};
  auto it = w.begin();
  vek::Conv1D conv;
  conv.set_size_and_weights_(1, 1, 3, 2, false, 1, it);
  Eigen::MatrixXf x = Eigen::MatrixXf::Constant(1, 4, 1.0f);
  conv.SetMaxBufferSize(4);
  conv.Process(x, 4);
  const Eigen::MatrixXf first = conv.output.leftCols(4);
  conv.Process(x, 4);
  EXPECT_NE(conv.output(0, 0), first(0, 0));
  conv.SetMaxBufferSize(4);
  conv.Process(x, 4);
  EXPECT_EQ(conv.output.leftCols(4), first);
  EXPECT_FLOAT_EQ(first(0, 0), 2.0f);
  EXPECT_FLOAT_EQ(first(0, 3), 1.0f);  // 2 x(t) - x(t - 2)
}

TEST(Conv1x1, WeightOrderGroupsBiasAndRowViews) {
  {  // in 2, out 3 with bias: the matrix row by row, then the biases
    std::vector<float> w = Iota(9);
    auto it = w.begin();
    vek::Conv1x1 mix(2, 3, true, 1);
    mix.set_weights_(it);
    EXPECT_EQ(it, w.end());
    Eigen::MatrixXf expected(3, 2);
    expected << 1, 2, 3, 4, 5, 6;
    EXPECT_EQ(mix.weight, expected);
    // Read through the top half of a taller matrix.
    Eigen::MatrixXf tall(4, 2);
    tall << 1, 0, 0, 1, 100, 100, 100, 100;
    mix.SetMaxBufferSize(2);
    mix.process_(tall.topRows(2), 2);
    EXPECT_FLOAT_EQ(mix.output(0, 0), 1 + 7);
    EXPECT_FLOAT_EQ(mix.output(2, 1), 6 + 9);
    EXPECT_EQ(mix.process(tall.topRows(2), 2), mix.output);
  }
  {  // in 4, out 4, groups 4: per channel, then biases
    std::vector<float> w = Iota(8);
    auto it = w.begin();
    vek::Conv1x1 mix(4, 4, true, 4);
    ASSERT_TRUE(mix.is_depthwise);
    mix.set_weights_(it);
    mix.SetMaxBufferSize(1);
    mix.process_(Eigen::MatrixXf::Constant(4, 1, 2.0f), 1);
    EXPECT_FLOAT_EQ(mix.output(3, 0), 4 * 2 + 8);
  }
  {  // a bias flag with no outputs reads no bias
    vek::Conv1x1 mix(2, 0, true, 1);
    EXPECT_EQ(mix.bias.size(), 0);
    EXPECT_EQ(mix.get_num_weights(), 0);
  }
}

TEST(Convolutions, RefuseGroupCountsThatDoNotDivide) {
  struct Case {
    int in, out, groups;
    std::string message;
  };
  const Case cases[] = {
      {6, 4, 4, "in_channels (6) must be divisible by numGroups (4)"},
      {3, 6, 2, "in_channels (3) must be divisible by numGroups (2)"},
      {4, 6, 4, "out_channels (6) must be divisible by numGroups (4)"},
      {4, 4, 0, "in_channels (4) must be divisible by numGroups (0)"},
  };
  for (const Case& c : cases) {
    vek::Conv1D conv;
    try {
      conv.set_size_(c.in, c.out, 2, true, 1, c.groups);
      ADD_FAILURE() << "Conv1D took " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_TRUE(conv.weights.empty());  // nothing changed
    try {
      vek::Conv1x1 mix(c.in, c.out, true, c.groups);
      ADD_FAILURE() << "Conv1x1 took " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
