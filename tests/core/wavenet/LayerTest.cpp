// A layer array of the general WaveNet against a straightforward
// double-precision reference written from the layer's definition, with the
// weights read from the flat list in file order:
//
//   r_0(t)   = W_re x(t)
//   z(t)     = b + sum_k W_k r_l(t - d (K - 1 - k)) + M c(t)
//   a(t)     = f(z) | f(z_top) g(z_bottom) | alpha f(z_top) + (1 - alpha) z_top, alpha = g(z_bottom)
//   h(t)    += head1x1 ? H a + b_h : a
//   r_l+1(t) = layer1x1 ? r_l + W_1 a + b_1 : r_l
//   out(t)   = b_s + sum_k S_k h(t - (K_s - 1 - k))
//
// Odd and register-block channel counts, bottlenecks, gating modes, kernel
// sizes 1 to 4, 6 and 15, dilations; each stream cut into blocks of 1, 7 and
// 64 frames, ragged blocks and one whole block, and one case in blocks of
// 4096 frames. A transposed matrix, a reversed tap order or swapped gate
// halves would be far outside the tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/FastMath.h"
#include "core/wavenet/model.h"
#include "support/TestSupport.h"

namespace {

using vek::activations::ActivationConfig;
using vek::wavenet::GatingMode;
using vek::wavenet::LayerArrayParams;

// Reference activations in double precision, chosen by the same names the core's config takes. An
// unknown name records a test failure and yields 0, so a new activation in the case table needs a
// branch here too.
double Apply(const std::string& name, double v) {
  if (name == "Tanh") return std::tanh(v);
  // The shared approximation stands in for the true tanh, so its own error cancels out and the
  // comparison measures only the layer arithmetic. The argument is narrowed to float first, so
  // even the reference has float precision here.
  if (name == "Fasttanh") return Ravlin::FastMath::Tanh(static_cast<float>(v));
  if (name == "Sigmoid") return 1.0 / (1.0 + std::exp(-v));
  if (name == "SiLU") return v / (1.0 + std::exp(-v));
  if (name == "ReLU") return v > 0 ? v : 0.0;
  if (name == "LeakyReLU") return v > 0 ? v : 0.01 * v;
  ADD_FAILURE() << "no reference for " << name;
  return 0.0;
}

// One row of the test table. kernel_sizes and dilations hold one entry per layer and must be
// equally long; mode, primary and secondary apply to every layer of the array.
struct Case {
  int input, condition, channels, bottleneck;
  std::vector<int> kernel_sizes, dilations;
  GatingMode mode;
  std::string primary, secondary;
  bool layer1x1;
  int head1x1;  // out_channels of the head 1x1, 0 when inactive
  int head_size, head_kernel;
  bool head_bias;
};

std::string Name(const Case& c) {
  return std::to_string(c.channels) + "ch B" + std::to_string(c.bottleneck) + " mode " +
         std::to_string(static_cast<int>(c.mode)) + " " + c.primary;
}

// Expands the single mode and activation pair of a case to one entry per layer. An inactive head
// 1x1 still gets an output count, for which the channel count is used.
LayerArrayParams Params(const Case& c) {
  const size_t n = c.dilations.size();
  return LayerArrayParams(c.input, c.condition, c.head_size, c.head_kernel, c.channels, c.bottleneck, c.kernel_sizes,
                          c.dilations, std::vector<ActivationConfig>(n, ActivationConfig::from_json(c.primary)),
                          std::vector<GatingMode>(n, c.mode), c.head_bias, 1, 1, {c.layer1x1, 1},
                          {c.head1x1 > 0, c.head1x1 > 0 ? c.head1x1 : c.channels, 1},
                          std::vector<ActivationConfig>(n, ActivationConfig::from_json(c.secondary)), {}, {}, {}, {},
                          {}, {}, {}, {});
}

// Reads a rows x cols matrix, row by row, or with taps innermost.
struct Reader {
  // Held by reference, so the list must outlive the reader. The position moves with each read,
  // which makes the order of the calls in Reference the file order itself.
  const std::vector<float>& list;
  size_t pos = 0;
  // The list has the taps innermost, but the result has them outermost, so that each tap is a
  // plain row-major matrix. With 2 rows, 2 columns and 2 taps, list[1] (row 0, column 0, tap 1)
  // lands at (1 * 2 + 0) * 2 + 0 = 4, and list[2] (row 0, column 1, tap 0) at 1.
  std::vector<double> Matrix(int rows, int cols, int taps = 1) {  // [(k * rows + o) * cols + i]
    std::vector<double> m(size_t(rows) * cols * taps);
    for (int o = 0; o < rows; ++o)
      for (int i = 0; i < cols; ++i)
        for (int k = 0; k < taps; ++k) m[(size_t(k) * rows + o) * cols + i] = list[pos++];
    return m;
  }
  std::vector<double> Vector(int n) {
    std::vector<double> v(list.begin() + pos, list.begin() + pos + n);
    pos += n;
    return v;
  }
};

// Runs the reference over a whole stream: x (input x T), c (condition x T),
// frame-major; returns the head output (head_size x T) and the residual out.
void Reference(const Case& c, const std::vector<float>& weights, const std::vector<float>& x,
               const std::vector<float>& cond, int T, std::vector<double>& head_out, std::vector<double>& residual) {
  Reader rd{weights};
  const int R = c.channels, B = c.bottleneck, K = c.condition;
  // Both gating modes need two values per bottleneck channel: rows 0 to B - 1 feed the primary
  // activation and rows B to 2B - 1 the secondary. A bottleneck of 8 gives 16 rows.
  const int Z = c.mode == GatingMode::NONE ? B : 2 * B;
  const int A = c.head1x1 > 0 ? c.head1x1 : B;
  const std::vector<double> re = rd.Matrix(R, c.input);
  // h starts at zero and collects a contribution from every layer, while r is replaced layer by
  // layer.
  std::vector<double> r(size_t(R) * T, 0.0), h(size_t(A) * T, 0.0);
  for (int t = 0; t < T; ++t)
    for (int o = 0; o < R; ++o)
      for (int i = 0; i < c.input; ++i) r[size_t(t) * R + o] += re[size_t(o) * c.input + i] * x[size_t(t) * c.input + i];
  for (size_t l = 0; l < c.dilations.size(); ++l) {
    const int taps = c.kernel_sizes[l], d = c.dilations[l];
    // The declarators are initialised from left to right, so this line reads the convolution, its
    // bias and the condition matrix in that order. Reordering them would shift every later weight.
    const std::vector<double> W = rd.Matrix(Z, R, taps), bias = rd.Vector(Z), M = rd.Matrix(Z, K);
    std::vector<double> W1, b1, H, bh;
    if (c.layer1x1) W1 = rd.Matrix(R, B), b1 = rd.Vector(R);
    if (c.head1x1 > 0) H = rd.Matrix(A, B), bh = rd.Vector(A);
    // Output goes to a copy because later frames still read older frames of r through the dilated
    // taps; adding in place would feed them this layer's output. Without a layer 1x1 the copy
    // passes on unchanged.
    std::vector<double> next = r;
    for (int t = 0; t < T; ++t) {
      std::vector<double> z(bias);
      for (int o = 0; o < Z; ++o) {
        for (int k = 0; k < taps; ++k) {
          // The last tap reads the current frame and tap 0 the oldest. Three taps with dilation 2
          // read t - 4, t - 2 and t.
          const int s = t - d * (taps - 1 - k);
          // Frames before the start count as silence, so the tap adds nothing.
          if (s < 0) continue;
          for (int i = 0; i < R; ++i) z[o] += W[(size_t(k) * Z + o) * R + i] * r[size_t(s) * R + i];
        }
        for (int i = 0; i < K; ++i) z[o] += M[size_t(o) * K + i] * cond[size_t(t) * K + i];
      }
      std::vector<double> a(B);
      for (int o = 0; o < B; ++o) {
        if (c.mode == GatingMode::NONE) {
          a[o] = Apply(c.primary, z[o]);
        } else if (c.mode == GatingMode::GATED) {
          a[o] = Apply(c.primary, z[o]) * Apply(c.secondary, z[B + o]);
        } else {
          const double alpha = Apply(c.secondary, z[B + o]);
          a[o] = alpha * Apply(c.primary, z[o]) + (1 - alpha) * z[o];
        }
      }
      for (int o = 0; o < A; ++o) {
        // Without a head 1x1, A equals B and this is simply a[o]. With one, A may exceed B, as
        // with 12 outputs from a bottleneck of 6; the index then stays in range and the value is
        // replaced below.
        double v = a[o < B ? o : 0];
        if (c.head1x1 > 0) {
          v = bh[o];
          for (int i = 0; i < B; ++i) v += H[size_t(o) * B + i] * a[i];
        }
        h[size_t(t) * A + o] += v;
      }
      if (c.layer1x1)
        for (int o = 0; o < R; ++o) {
          double v = b1[o];
          for (int i = 0; i < B; ++i) v += W1[size_t(o) * B + i] * a[i];
          next[size_t(t) * R + o] += v;
        }
    }
    r = next;
  }
  const int S = c.head_size;
  const std::vector<double> Sw = rd.Matrix(S, A, c.head_kernel);
  const std::vector<double> Sb = c.head_bias ? rd.Vector(S) : std::vector<double>(S, 0.0);
  // The count came from the core, so ending exactly here shows that both sides agree on how many
  // weights the layout holds.
  EXPECT_EQ(rd.pos, weights.size()) << Name(c);
  head_out.assign(size_t(S) * T, 0.0);
  for (int t = 0; t < T; ++t)
    for (int o = 0; o < S; ++o) {
      double v = Sb[o];
      for (int k = 0; k < c.head_kernel; ++k) {
        const int s = t - (c.head_kernel - 1 - k);
        if (s < 0) continue;
        for (int i = 0; i < A; ++i) v += Sw[(size_t(k) * S + o) * A + i] * h[size_t(s) * A + i];
      }
      head_out[size_t(t) * S + o] = v;
    }
  residual = r;
}

// Streams x through the array in blocks cut as `cut` (repeated).
void Stream(vek::wavenet::detail::LayerArray& array, const Case& c, const std::vector<float>& x,
            const std::vector<float>& cond, int T, int max_block, const std::vector<int>& cut,
            std::vector<float>& head_out, std::vector<float>& residual) {
  // The same array is streamed once per cut, and each run is compared with a reference that starts
  // from silence, so this call must leave no history from the run before.
  array.SetMaxBufferSize(max_block);
  Eigen::MatrixXf in(c.input, max_block), condition(c.condition, max_block);
  head_out.assign(size_t(c.head_size) * T, 0.0f);
  residual.assign(size_t(c.channels) * T, 0.0f);
  int t = 0;
  for (size_t piece = 0; t < T; ++piece) {
    // Entries of cut must be positive and at most max_block; the last piece is trimmed to what
    // remains. For T = 300, the cut 5, 64, 1, 63, 65 covers 198 frames, its repeat reaches 268
    // after three pieces, and the next piece shrinks from 63 to 32.
    const int n = std::min(cut[piece % cut.size()], T - t);
    // Eigen matrices are column-major by default, so frame-major data maps directly with one frame
    // per column. Columns from n on keep old samples, which is why n is passed to Process.
    in.leftCols(n) = Eigen::Map<const Eigen::MatrixXf>(x.data() + size_t(t) * c.input, c.input, n);
    condition.leftCols(n) = Eigen::Map<const Eigen::MatrixXf>(cond.data() + size_t(t) * c.condition, c.condition, n);
    array.Process(in, condition, n);
    Eigen::Map<Eigen::MatrixXf>(head_out.data() + size_t(t) * c.head_size, c.head_size, n) =
        array.GetHeadOutputs().leftCols(n);
    Eigen::Map<Eigen::MatrixXf>(residual.data() + size_t(t) * c.channels, c.channels, n) =
        array.layer_outputs.leftCols(n);
    t += n;
  }
}

// The bound is absolute near zero and relative for large values: a wanted 3 allows 8e-5. A failed
// assertion leaves only this helper, so the calling test goes on to its next comparison.
void ExpectClose(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 2e-5 * (1.0 + std::fabs(want[i]))) << what << " at " << i;
}

const GatingMode NONE = GatingMode::NONE, GATED = GatingMode::GATED, BLENDED = GatingMode::BLENDED;

const std::vector<Case>& Cases() {
  // BlocksOf4096GiveTheDefinition picks its case by index, so new rows belong after the fifth or
  // that index must move too.
  static const std::vector<Case> cases = {
      {1, 1, 5, 5, {3, 3}, {1, 2}, NONE, "Tanh", "Sigmoid", true, 0, 1, 1, true},
      {2, 2, 7, 7, {2, 2}, {3, 1}, GATED, "Tanh", "Sigmoid", true, 0, 3, 3, false},
      {1, 1, 33, 33, {1}, {1}, NONE, "Fasttanh", "Sigmoid", true, 0, 1, 1, true},
      {1, 1, 1, 1, {15}, {13}, BLENDED, "LeakyReLU", "Sigmoid", false, 0, 1, 1, false},
      {1, 1, 16, 8, {4, 4}, {1, 7}, GATED, "SiLU", "Sigmoid", true, 4, 2, 2, true},
      {1, 1, 8, 8, {6, 6}, {1, 41}, NONE, "LeakyReLU", "Sigmoid", true, 0, 1, 16, true},
      {1, 1, 3, 3, {15, 6}, {1, 13}, NONE, "LeakyReLU", "Sigmoid", true, 0, 1, 16, true},
      {1, 1, 12, 6, {3}, {2}, NONE, "Fasttanh", "Sigmoid", true, 12, 1, 1, false},
      {1, 1, 33, 33, {2}, {1}, GATED, "Fasttanh", "Sigmoid", true, 0, 5, 1, true},
      {1, 1, 6, 6, {3, 3, 3}, {1, 2, 4}, NONE, "Fasttanh", "Sigmoid", false, 0, 6, 2, true},
      {3, 1, 16, 16, {3, 3}, {1, 2}, NONE, "Fasttanh", "Sigmoid", true, 0, 8, 1, false},
      {1, 1, 24, 24, {3}, {4}, BLENDED, "Tanh", "Sigmoid", true, 0, 1, 1, true},
      {1, 1, 32, 16, {2, 2}, {1, 3}, GATED, "ReLU", "Sigmoid", true, 0, 1, 1, true},
      {1, 1, 1, 1, {2}, {1}, NONE, "Tanh", "Sigmoid", true, 0, 1, 1, true},  // per-channel convolutions
  };
  return cases;
}

// Builds a throwaway array just to ask how many weights the shape takes, since the random list
// must exist before the array under test can be loaded.
size_t WeightCount(const Case& c) {
  const vek::wavenet::detail::LayerArray array(Params(c));
  return static_cast<size_t>(array.get_num_weights());
}

TEST(CoreLayerArray, EveryShapeAndCutGivesTheDefinition) {
  vektest::Random random(21);
  for (const Case& c : Cases()) {
    const std::vector<float> weights = random.Vector(WeightCount(c), -0.6f, 0.6f);
    // Longer than the farthest reach in the table: kernels of 6 with dilations 1 and 41 look back
    // 5 + 205 frames and the 16-tap head 15 more, 225 in all. Every tap therefore sees real input
    // before the stream ends.
    const int T = 300;
    const std::vector<float> x = random.Vector(size_t(c.input) * T, -1.0f, 1.0f);
    const std::vector<float> cond = random.Vector(size_t(c.condition) * T, -1.0f, 1.0f);
    std::vector<double> want_head, want_residual;
    Reference(c, weights, x, cond, T, want_head, want_residual);

    vek::wavenet::detail::LayerArray array(Params(c));
    // The weights stay const for the reference; set_weights_ advances a mutable iterator, which
    // needs this copy.
    std::vector<float> list = weights;
    auto it = list.begin();
    array.set_weights_(it);
    // The maximum block is T for every cut, so small blocks also run in an array sized for the
    // whole stream.
    for (const std::vector<int>& cut : std::vector<std::vector<int>>{{1}, {7}, {64}, {5, 64, 1, 63, 65}, {T}}) {
      std::vector<float> head, residual;
      Stream(array, c, x, cond, T, T, cut, head, residual);
      ExpectClose(head, want_head, Name(c) + " head, blocks of " + std::to_string(cut[0]));
      ExpectClose(residual, want_residual, Name(c) + " residual, blocks of " + std::to_string(cut[0]));
    }
  }
}

TEST(CoreLayerArray, BlocksOf4096GiveTheDefinition) {
  vektest::Random random(22);
  const Case& c = Cases()[4];  // gated, bottleneck below the channels, head 1x1
  const std::vector<float> weights = random.Vector(WeightCount(c), -0.6f, 0.6f);
  // The 500 extra frames form a second, shorter block, so the history must carry over from a full
  // block of 4096.
  const int T = 4096 + 500;
  const std::vector<float> x = random.Vector(size_t(c.input) * T, -1.0f, 1.0f);
  const std::vector<float> cond = random.Vector(size_t(c.condition) * T, -1.0f, 1.0f);
  std::vector<double> want_head, want_residual;
  Reference(c, weights, x, cond, T, want_head, want_residual);
  vek::wavenet::detail::LayerArray array(Params(c));
  std::vector<float> list = weights;
  auto it = list.begin();
  array.set_weights_(it);
  std::vector<float> head, residual;
  Stream(array, c, x, cond, T, 4096, {4096}, head, residual);
  ExpectClose(head, want_head, "head");
  ExpectClose(residual, want_residual, "residual");
}

}  // namespace
