// The float steps of the layer library's LSTM, GRU and dense layers against
// float64 references written from the layer equations, on the hidden sizes
// that have a fixed-size step and on odd ones that take the general step.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lamina/Lamina.h"
#include "support/TestSupport.h"

namespace {

using Rows = std::vector<std::vector<float>>;

// Rows are drawn one after another from the shared generator, so changing the order or the sizes
// of the draws changes all the numbers after them. Recurrent kernels use one row per source value;
// the dense test uses one per output.
Rows randomRows(vektest::Random& random, int n, int width, float scale) {
  Rows rows(static_cast<size_t>(n));
  for (auto& row : rows) row = random.Vector(size_t(width), -scale, scale);
  return rows;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The dense test reuses this pair with hidden as its output size.
struct Shape {
  int in, hidden;
};
// Fixed-size steps take (1, H) and (H, H) for H of 8, 12, 16, 24, 32.
const std::vector<Shape> kShapes = {{1, 1},  {1, 5},  {1, 7},   {1, 8},   {1, 12}, {1, 16}, {1, 24},
                                    {1, 32}, {1, 33}, {16, 16}, {24, 24}, {3, 16}, {7, 7},  {33, 33}};
// Each frame feeds on the state of the one before, so a small error in a step has time to build
// up.
constexpr int kFrames = 200;

// Gate blocks of every weight row: f, i, o, c~.
template <typename Provider>
void checkLstm(const Shape& s) {
  const int I = s.in, H = s.hidden;
  // Seeded from the shape alone, so both providers meet identical weights and inputs.
  vektest::Random random(uint64_t(100 * I + H));
  // A sum of I + H terms of random sign grows with the square root of their count, and this scale
  // offsets that. For 1 -> 8 the weights lie within 1.5 / 3 = 0.5.
  const float scale = 1.5f / std::sqrt(float(I + H));
  const Rows kernel = randomRows(random, I, 4 * H, scale), recurrent = randomRows(random, H, 4 * H, scale);
  const std::vector<float> bias = random.Vector(size_t(4 * H), -0.5f, 0.5f);
  Lamina::LSTMLayer<float, Provider> lstm(I, H);
  lstm.setInputWeights(kernel);
  lstm.setRecurrentWeights(recurrent);
  lstm.setBiasWeights(bias);
  // Puts the layer in the zero state that h and c start from below.
  lstm.reset();

  std::vector<double> h(static_cast<size_t>(H), 0.0), c(static_cast<size_t>(H), 0.0);
  std::vector<float> out(static_cast<size_t>(H));
  double err = 0.0;
  for (int t = 0; t < kFrames; ++t) {
    const std::vector<float> x = random.Vector(size_t(I), -1.0f, 1.0f);
    lstm.forward(x.data(), out.data());
    // All gate sums are finished before h changes, since each of them reads the whole previous h.
    // That h is the reference's own, not the layer's output, so drift in the layer stays visible.
    std::vector<double> z(static_cast<size_t>(4 * H));
    for (int r = 0; r < 4 * H; ++r) {
      double v = bias[size_t(r)];
      for (int j = 0; j < I; ++j) v += double(kernel[size_t(j)][size_t(r)]) * x[size_t(j)];
      for (int k = 0; k < H; ++k) v += double(recurrent[size_t(k)][size_t(r)]) * h[size_t(k)];
      z[size_t(r)] = v;
    }
    for (int j = 0; j < H; ++j) {
      // With H = 8, f takes entries 0 to 7, i 8 to 15, o 16 to 23 and the candidate 24 to 31.
      const double f = sigmoid(z[size_t(j)]), i = sigmoid(z[size_t(H + j)]), o = sigmoid(z[size_t(2 * H + j)]);
      // The cell comes first because the output below uses its new value.
      c[size_t(j)] = f * c[size_t(j)] + i * std::tanh(z[size_t(3 * H + j)]);
      h[size_t(j)] = o * std::tanh(c[size_t(j)]);
      err = std::max(err, std::fabs(out[size_t(j)] - h[size_t(j)]));
    }
  }
  EXPECT_LT(err, 2e-5) << "lstm " << I << " -> " << H;
}

// Gate blocks: update z, reset r, candidate; the reset gate scales the whole
// recurrent candidate term, recurrent bias included.
template <typename Provider>
void checkGru(const Shape& s) {
  const int I = s.in, H = s.hidden;
  vektest::Random random(uint64_t(1000 + 100 * I + H));
  const float scale = 1.5f / std::sqrt(float(I + H));
  const Rows kernel = randomRows(random, I, 3 * H, scale), recurrent = randomRows(random, H, 3 * H, scale);
  // Row 0 goes with the input term and row 1 with the recurrent term.
  const Rows bias = randomRows(random, 2, 3 * H, 0.5f);
  Lamina::GRULayer<float, Provider> gru(I, H);
  gru.setInputWeights(kernel);
  gru.setRecurrentWeights(recurrent);
  gru.setBiasWeights(bias);
  gru.reset();

  std::vector<double> h(static_cast<size_t>(H), 0.0);
  std::vector<float> out(static_cast<size_t>(H));
  double err = 0.0;
  for (int t = 0; t < kFrames; ++t) {
    const std::vector<float> x = random.Vector(size_t(I), -1.0f, 1.0f);
    gru.forward(x.data(), out.data());
    // The two sums stay apart because the reset gate scales only the recurrent one.
    std::vector<double> wx(static_cast<size_t>(3 * H)), uh(static_cast<size_t>(3 * H));
    for (int r = 0; r < 3 * H; ++r) {
      double a = bias[0][size_t(r)], b = bias[1][size_t(r)];
      for (int j = 0; j < I; ++j) a += double(kernel[size_t(j)][size_t(r)]) * x[size_t(j)];
      for (int k = 0; k < H; ++k) b += double(recurrent[size_t(k)][size_t(r)]) * h[size_t(k)];
      wx[size_t(r)] = a;
      uh[size_t(r)] = b;
    }
    for (int j = 0; j < H; ++j) {
      const double z = sigmoid(wx[size_t(j)] + uh[size_t(j)]);
      const double r = sigmoid(wx[size_t(H + j)] + uh[size_t(H + j)]);
      const double cand = std::tanh(wx[size_t(2 * H + j)] + r * uh[size_t(2 * H + j)]);
      // z is the share of the old state that is kept: at z = 1 the state stays as it was, at 0 the
      // candidate replaces it. Overwriting h in place is fine, as uh already holds all that was
      // needed from the old values.
      h[size_t(j)] = (1.0 - z) * cand + z * h[size_t(j)];
      err = std::max(err, std::fabs(out[size_t(j)] - h[size_t(j)]));
    }
  }
  EXPECT_LT(err, 2e-5) << "gru " << I << " -> " << H;
}

TEST(RecurrentSteps, LstmMatchesTheFloat64Reference) {
  for (const Shape& s : kShapes) {
    checkLstm<Ravlin::FastMathsProvider>(s);
    checkLstm<Lamina::DefaultMathsProvider>(s);
  }
}

TEST(RecurrentSteps, GruMatchesTheFloat64Reference) {
  for (const Shape& s : kShapes) {
    checkGru<Ravlin::FastMathsProvider>(s);
    checkGru<Lamina::DefaultMathsProvider>(s);
  }
}

TEST(RecurrentSteps, DenseMatchesTheFloat64Reference) {
  vektest::Random random(5);
  // The sizes cover single and multiple outputs, with input counts on and off multiples of 8. The
  // layer keeps no state, so one forward call per shape is enough.
  for (const Shape& s : std::vector<Shape>{{1, 1}, {16, 1}, {7, 1}, {33, 1}, {16, 5}, {5, 33}, {33, 8}}) {
    const int I = s.in, O = s.hidden;
    const Rows w = randomRows(random, O, I, 1.0f);
    const std::vector<float> b = random.Vector(size_t(O), -1.0f, 1.0f);
    Lamina::Dense<float> dense(I, O);
    dense.setWeights(w);
    dense.setBias(b);
    const std::vector<float> x = random.Vector(size_t(I), -1.0f, 1.0f);
    std::vector<float> y(static_cast<size_t>(O));
    dense.forward(x.data(), y.data());
    for (int o = 0; o < O; ++o) {
      double want = b[size_t(o)];
      // Dense weights are indexed by output, then input, the reverse of the recurrent kernels
      // above.
      for (int i = 0; i < I; ++i) want += double(w[size_t(o)][size_t(i)]) * x[size_t(i)];
      EXPECT_NEAR(y[size_t(o)], want, 1e-5) << "dense " << I << " -> " << O << ", output " << o;
    }
  }
}

}  // namespace
