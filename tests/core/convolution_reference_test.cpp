// The core's convolutions against a straightforward double-precision
// reference written from their definitions:
//
//   Conv1D:  y(t) = b + sum_k W_k x(t - d (K - 1 - k)), frames before the start read 0
//   Conv1x1: y(t) = W x(t) + b
//
// with the weights read from a flat list in the file order (per output row
// the inputs of its group, tap innermost; then the biases). Odd and
// register-block channel counts, kernel sizes 1 to 4 and 15, dilations,
// groups, and streams cut into blocks of 1, 7, 64 and 4096 frames: every cut
// must give the reference output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/conv1d.h"
#include "core/conv1x1.h"
#include "support/TestSupport.h"

namespace {

// Weights of a (grouped) convolution as the file stores them, expanded to
// full out x in x K arrays (zero outside the groups), and the biases.
struct Reference {
  int in, out, taps, dilation, groups;
  std::vector<double> w;  // (o * in + i) * taps + k
  std::vector<double> b;

  Reference(int in_, int out_, int taps_, int dilation_, int groups_, bool bias, const std::vector<float>& list)
      : in(in_), out(out_), taps(taps_), dilation(dilation_), groups(groups_), w(size_t(in_) * out_ * taps_, 0.0) {
    size_t pos = 0;
    const int og = out / groups, ig = in / groups;
    if (in == groups && out == groups) {  // per channel: its taps
      for (int c = 0; c < in; ++c)
        for (int k = 0; k < taps; ++k) w[(size_t(c) * in + c) * taps + k] = list[pos++];
    } else {
      for (int g = 0; g < groups; ++g)
        for (int o = g * og; o < (g + 1) * og; ++o)
          for (int i = g * ig; i < (g + 1) * ig; ++i)
            for (int k = 0; k < taps; ++k) w[(size_t(o) * in + i) * taps + k] = list[pos++];
    }
    b.assign(out, 0.0);
    if (bias)
      for (int o = 0; o < out; ++o) b[o] = list[pos++];
    EXPECT_EQ(pos, list.size());
  }

  // y(o, t) and a bound on its rounding error (a few float ulps of the
  // sum of the terms' magnitudes).
  void Run(const std::vector<float>& x, int frames, std::vector<double>& y, std::vector<double>& tol) const {
    y.assign(size_t(out) * frames, 0.0);
    tol.assign(size_t(out) * frames, 0.0);
    for (int t = 0; t < frames; ++t)
      for (int o = 0; o < out; ++o) {
        double sum = b[o], mag = std::fabs(b[o]);
        for (int k = 0; k < taps; ++k) {
          const int s = t - dilation * (taps - 1 - k);
          if (s < 0) continue;
          for (int i = 0; i < in; ++i) {
            const double term = w[(size_t(o) * in + i) * taps + k] * x[size_t(s) * in + i];
            sum += term;
            mag += std::fabs(term);
          }
        }
        y[size_t(t) * out + o] = sum;
        tol[size_t(t) * out + o] = 1e-5 * mag + 1e-6;
      }
  }
};

// Block sizes that cut a stream: one frame at a time, ragged, whole.
std::vector<std::vector<int>> Cuts(int frames) {
  return {{1}, {7}, {64}, {1, 7, 64, 3, 63, 65, 2}, {frames}};
}

int NumWeights(int in, int out, int taps, int groups, bool bias) {
  const int w = (in == groups && out == groups) ? in * taps : out * in / groups * taps;
  return w + (bias ? out : 0);
}

struct ConvCase {
  int in, out, taps, dilation, groups;
  bool bias;
};

TEST(Conv1DReference, EveryShapeAndCutGivesTheDefinition) {
  const ConvCase cases[] = {
      {1, 1, 3, 2, 1, true},    {5, 7, 1, 1, 1, true},   {7, 5, 2, 3, 1, false}, {5, 5, 3, 1, 1, true},
      {33, 33, 3, 4, 1, true},  {7, 33, 4, 2, 1, true},  {33, 1, 15, 1, 1, true}, {1, 33, 15, 13, 1, false},
      {16, 32, 3, 8, 1, true},  {8, 8, 6, 41, 1, true},  {3, 3, 15, 13, 1, true}, {12, 12, 2, 1, 1, true},
      {6, 6, 4, 5, 1, false},   {24, 24, 3, 2, 1, true}, {8, 8, 3, 2, 8, true},   {6, 4, 3, 1, 2, true},
      {33, 33, 2, 1, 3, true},  {1, 8, 16, 1, 1, true},  {8, 1, 16, 1, 1, true},
  };
  vektest::Random random(11);
  for (const ConvCase& c : cases) {
    const std::string name = std::to_string(c.in) + "->" + std::to_string(c.out) + " K" + std::to_string(c.taps) +
                             " d" + std::to_string(c.dilation) + " g" + std::to_string(c.groups);
    const std::vector<float> list = random.Vector(NumWeights(c.in, c.out, c.taps, c.groups, c.bias), -1.0f, 1.0f);
    const Reference ref(c.in, c.out, c.taps, c.dilation, c.groups, c.bias, list);
    const int frames = 300;
    const std::vector<float> x = random.Vector(size_t(c.in) * frames, -1.0f, 1.0f);
    std::vector<double> want, tol;
    ref.Run(x, frames, want, tol);

    vek::Conv1D conv;
    std::vector<float> weights = list;
    auto it = weights.begin();
    conv.set_size_and_weights_(c.in, c.out, c.taps, c.dilation, c.bias, c.groups, it);
    ASSERT_EQ(conv.get_num_weights(), int64_t(list.size())) << name;
    for (const auto& cut : Cuts(frames)) {
      conv.SetMaxBufferSize(frames);
      const Eigen::Map<const Eigen::MatrixXf> input(x.data(), c.in, frames);
      int t = 0;
      for (size_t piece = 0; t < frames; ++piece) {
        const int n = std::min(cut[piece % cut.size()], frames - t);
        conv.Process(input.middleCols(t, n), n);
        for (int j = 0; j < n; ++j)
          for (int o = 0; o < c.out; ++o) {
            const size_t at = size_t(t + j) * c.out + o;
            ASSERT_NEAR(conv.output(o, j), want[at], tol[at]) << name << " frame " << t + j << " row " << o;
          }
        t += n;
      }
    }
  }
}

// Blocks of the largest size: the history rewinds across a 4096-frame block
// and the blocks after it.
TEST(Conv1DReference, LongBlocksAcrossTheHistoryRewind) {
  vektest::Random random(12);
  for (const ConvCase c : {ConvCase{33, 33, 3, 512, 1, true}, ConvCase{5, 7, 15, 13, 1, true}}) {
    const std::vector<float> list = random.Vector(NumWeights(c.in, c.out, c.taps, c.groups, c.bias), -1.0f, 1.0f);
    const Reference ref(c.in, c.out, c.taps, c.dilation, c.groups, c.bias, list);
    const int block = 4096, frames = 3 * block;
    const std::vector<float> x = random.Vector(size_t(c.in) * frames, -1.0f, 1.0f);
    std::vector<double> want, tol;
    ref.Run(x, frames, want, tol);
    vek::Conv1D conv;
    std::vector<float> weights = list;
    auto it = weights.begin();
    conv.set_size_and_weights_(c.in, c.out, c.taps, c.dilation, c.bias, c.groups, it);
    conv.SetMaxBufferSize(block);
    const Eigen::Map<const Eigen::MatrixXf> input(x.data(), c.in, frames);
    double worst = 0.0;
    for (int t = 0, n = block; t < frames; t += n, n = (n == block ? 1000 : block)) {
      n = std::min(n, frames - t);
      conv.Process(input.middleCols(t, n), n);
      for (int j = 0; j < n; ++j)
        for (int o = 0; o < c.out; ++o) {
          const size_t at = size_t(t + j) * c.out + o;
          worst = std::max(worst, std::fabs(conv.output(o, j) - want[at]) / tol[at]);
        }
    }
    EXPECT_LE(worst, 1.0) << c.in << "->" << c.out;
  }
}

TEST(Conv1x1Reference, EveryShapeGivesTheDefinitionThroughAView) {
  const ConvCase cases[] = {
      {1, 1, 1, 1, 1, true},  {5, 7, 1, 1, 1, true},    {7, 5, 1, 1, 1, false}, {33, 33, 1, 1, 1, true},
      {1, 33, 1, 1, 1, true}, {33, 1, 1, 1, 1, false},  {16, 16, 1, 1, 1, true}, {3, 8, 1, 1, 1, true},
      {6, 4, 1, 1, 2, true},  {33, 33, 1, 1, 3, false}, {4, 4, 1, 1, 4, true},  {32, 24, 1, 1, 1, true},
  };
  vektest::Random random(13);
  for (const ConvCase& c : cases) {
    const std::string name = std::to_string(c.in) + "->" + std::to_string(c.out) + " g" + std::to_string(c.groups);
    const std::vector<float> list = random.Vector(NumWeights(c.in, c.out, 1, c.groups, c.bias), -1.0f, 1.0f);
    const Reference ref(c.in, c.out, 1, 1, c.groups, c.bias, list);
    for (int frames : {1, 7, 64, 4096}) {
      // The input is the top rows of a taller matrix: only they are read.
      Eigen::MatrixXf tall = Eigen::MatrixXf::Constant(c.in + 3, frames, 1e6f);
      const std::vector<float> x = random.Vector(size_t(c.in) * frames, -1.0f, 1.0f);
      tall.topRows(c.in) = Eigen::Map<const Eigen::MatrixXf>(x.data(), c.in, frames);
      std::vector<double> want, tol;
      ref.Run(x, frames, want, tol);

      vek::Conv1x1 mix(c.in, c.out, c.bias, c.groups);
      std::vector<float> weights = list;
      auto it = weights.begin();
      mix.set_weights_(it);
      ASSERT_EQ(it, weights.end()) << name;
      mix.SetMaxBufferSize(frames);
      mix.process_(tall.topRows(c.in), frames);
      for (int t = 0; t < frames; ++t)
        for (int o = 0; o < c.out; ++o) {
          const size_t at = size_t(t) * c.out + o;
          ASSERT_NEAR(mix.output(o, t), want[at], tol[at]) << name << " frames " << frames << " at " << t << "," << o;
        }
    }
  }
}

}  // namespace
