// Hand-computed cases of the layer library's convolutions: taps at their
// dilation, channel groups, the stateless convolution's positions and
// padding, and a 2-D convolution of one time tap.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lamina/Lamina.h"
#include "support/LayerTesting.h"

namespace {

using laminatest::forward;
using laminatest::Vec;

TEST(LaminaConv1D, ImpulseReachesEachTapAtItsDilation) {
  Lamina::Conv1D<float> conv(1, 1, 3, 2, 1);
  // The oldest tap lies (3 - 1) * 2 = 4 frames back, and the current frame makes 5.
  EXPECT_EQ(conv.getStateSize(), 5);
  conv.setWeights({{{1.0f, 10.0f, 100.0f}}});  // column 0 the newest frame
  conv.setBias({0.5f});
  conv.reset();
  Vec outs;
  // Only frame 0 is non-zero, so each later output shows which tap the impulse has reached.
  for (int t = 0; t < 8; ++t) outs.push_back(forward(conv, {t == 0 ? 1.0f : 0.0f})[0]);
  // Tap k meets the impulse at frame 2k, giving 1, 10 and 100 at frames 0, 2 and 4 plus the bias
  // of 0.5. From frame 5 on only the bias is left.
  EXPECT_EQ(outs, (Vec{1.5f, 0.5f, 10.5f, 0.5f, 100.5f, 0.5f, 0.5f, 0.5f}));
}

TEST(LaminaConv1D, GroupsSeeOnlyTheirChannels) {
  Lamina::Conv1D<float> conv(4, 2, 1, 1, 2);
  // Indexed by output, channel within the group, then tap: output 0 weighs channels 0 and 1,
  // output 1 weighs channels 2 and 3. No bias is set, so the zeros below also show that it starts
  // at zero.
  conv.setWeights({{{1.0f}, {2.0f}}, {{3.0f}, {4.0f}}});
  EXPECT_EQ(forward(conv, {1, 0, 0, 0}), (Vec{1, 0}));
  EXPECT_EQ(forward(conv, {0, 1, 0, 0}), (Vec{2, 0}));
  EXPECT_EQ(forward(conv, {0, 0, 1, 0}), (Vec{0, 3}));
  EXPECT_EQ(forward(conv, {0, 0, 0, 1}), (Vec{0, 4}));
}

TEST(LaminaConv1DStateless, OutputPositionsAndPadding) {
  struct Case {
    int features, kernel, stride;
    bool valid;
    int out, padLeft, padRight;
  };
  // Valid gives (features - kernel) / stride + 1 positions, rounded down: (5 - 3) / 2 + 1 = 2.
  // Same gives features / stride rounded up, and pads by (out - 1) * stride + kernel - features:
  // for 8/4/3 that is 2 * 3 + 4 - 8 = 2, one on each side.
  for (const Case& c : {Case{5, 3, 2, true, 2, 0, 0}, Case{5, 3, 1, false, 5, 1, 1}, Case{5, 3, 2, false, 3, 1, 1},
                        Case{4, 1, 1, false, 4, 0, 0}, Case{8, 4, 3, false, 3, 1, 1}, Case{6, 2, 2, false, 3, 0, 0},
                        Case{7, 7, 1, true, 1, 0, 0}}) {
    Lamina::Conv1DStateless<float> conv(1, c.features, 2, c.kernel, c.stride, c.valid);
    const std::string what = std::to_string(c.features) + "/" + std::to_string(c.kernel) + "/" +
                             std::to_string(c.stride) + (c.valid ? " valid" : " same");
    EXPECT_EQ(conv.getNumFeaturesOut(), c.out) << what;
    EXPECT_EQ(conv.getOutSize(), 2 * c.out) << what;
    EXPECT_EQ(conv.getPadLeft(), c.padLeft) << what;
    EXPECT_EQ(conv.getPadRight(), c.padRight) << what;
  }
}

TEST(LaminaConv1DStateless, SamePaddingDropsOutsideTapsAndAccumulates) {
  Lamina::Conv1DStateless<float> conv(1, 5, 1, 3, 1, false);
  conv.kernelWeights[0] << 1.0f, 10.0f, 100.0f;
  const Vec x = {1, 2, 3, 4, 5};
  // Must start at zero, because forward adds to the output buffer instead of overwriting it.
  Vec y(5, 0.0f);
  conv.forward(x.data(), y.data());
  // Output 0: taps 1 and 2 on positions 0 and 1; output 4: taps 0 and 1 on 3 and 4.
  EXPECT_EQ(y[0], 10 * 1 + 100 * 2);
  EXPECT_EQ(y[2], 1 * 2 + 10 * 3 + 100 * 4);
  EXPECT_EQ(y[4], 1 * 4 + 10 * 5);
  conv.forward(x.data(), y.data());
  // The buffer was not cleared between the calls, so 54 becomes 108.
  EXPECT_EQ(y[4], 2 * (1 * 4 + 10 * 5));

  // A copy is a fresh layer: zero kernels.
  const Lamina::Conv1DStateless<float> copy(conv);
  EXPECT_TRUE(copy.kernelWeights[0].isZero());
  // Built with other dimensions, an input size of 2 * 3 = 6, so the 5 below proves that assignment
  // takes over the source's shape though not its kernels.
  Lamina::Conv1DStateless<float> assigned(2, 3, 1, 1, 1, true);
  assigned = conv;
  EXPECT_EQ(assigned.getInSize(), 5);
  EXPECT_TRUE(assigned.kernelWeights[0].isZero());
}

TEST(LaminaConv2D, SingleTimeTapHasNoMemory) {
  Lamina::Conv2D<float> conv(1, 2, 1, 1, 1, 1, 1, true);
  // One weight serves both features, so each output is 2x + 1.
  conv.setWeights({{{{2.0f}}}});
  conv.setBias({1.0f});
  EXPECT_EQ(forward(conv, {1, 2}), (Vec{3, 5}));
  // A zero frame right after a non-zero one, with no reset between, must leave the bare bias;
  // anything carried over would show here.
  EXPECT_EQ(forward(conv, {0, 0}), (Vec{1, 1}));
}

}  // namespace
