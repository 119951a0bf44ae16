// The shared WaveNet kernels against a double-precision reference written
// from the formulas, on the channel counts that have a kernel of their own
// and on odd ones that take the general path; blocks wider than their rows,
// guard floats around every output, and stream cuts.
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FastMath.h"
#include "common/WaveNetKernels.h"
#include "support/TestSupport.h"

namespace {

using Ravlin::kernels::PackedConv;
using Ravlin::kernels::PackedDense;
using Ravlin::kernels::PackedWaveNetLayer;

constexpr float kGuard = -12345.0f;  // written around every output block

// A column-major block of `rows` x `cols` with column stride `stride`, the
// gaps and `margin` floats on both sides filled with kGuard.
struct Block {
  Block(size_t rows_, size_t cols_, size_t stride_, size_t margin_ = 16)
      : rows(rows_), cols(cols_), stride(stride_), margin(margin_), data(2 * margin_ + stride_ * cols_, kGuard) {}
  float* at(size_t r, size_t c) { return data.data() + margin + c * stride + r; }
  float* col0() { return data.data() + margin; }
  // Every float outside the rows x cols block still holds kGuard.
  bool GuardsIntact() const {
    for (size_t k = 0; k < data.size(); ++k) {
      const bool inside = k >= margin && k < margin + stride * cols && (k - margin) % stride < rows;
      if (!inside && data[k] != kGuard) return false;
    }
    return true;
  }
  size_t rows, cols, stride, margin;
  std::vector<float> data;
};

std::vector<float> Random(vektest::Random& rng, size_t n) { return rng.Vector(n, -1.0f, 1.0f); }

// Largest |got - want| over `scale`, scale being 1 + the sum of |terms|.
struct Error {
  double worst = 0.0;
  void Add(double got, double want, double scale) { worst = std::max(worst, std::abs(got - want) / (1.0 + scale)); }
};
constexpr double kTolerance = 1e-5;  // relative to the summed magnitudes of the terms

struct Shape {
  size_t rows, depth;
};
// Kernel sizes of their own (square) and general-path ones (odd, wide, non-square).
const Shape kShapes[] = {{1, 1},  {2, 2},   {3, 3},  {4, 4},  {5, 5},  {6, 6},  {7, 7},  {8, 8},   {12, 12},
                         {16, 16}, {24, 24}, {32, 32}, {33, 33}, {6, 12}, {12, 6}, {5, 33}, {33, 5}, {70, 70}};
const size_t kKernelSizes[] = {1, 2, 3, 4, 15};
const size_t kFrames[] = {1, 7, 64};

// z = sum_t W_t h(:, j - (K-1-t) D) + b + M c(:, j) in double.
TEST(WaveNetKernels, ConvolutionMatchesTheReference) {
  vektest::Random rng(11);
  for (const Shape& s : kShapes) {
    for (size_t K : kKernelSizes) {
      for (size_t n : kFrames) {
        const size_t R = s.rows, C = s.depth, D = 1 + (R + K + n) % 5;
        const size_t back = (K - 1) * D;
        std::vector<float> taps = Random(rng, K * R * C), bias = Random(rng, R), mixin = Random(rng, 2 * R);
        std::vector<float> hist = Random(rng, (back + n) * C), cond = Random(rng, 2 * n);
        // Two condition rows; the block is one row taller than the output.
        PackedConv conv;
        conv.Pack(R, C, K, taps.data(), static_cast<ptrdiff_t>(R * C), static_cast<ptrdiff_t>(R), bias.data(), 2,
                  mixin.data(), static_cast<ptrdiff_t>(R));
        for (size_t stride : {R, R + 1}) {
          Block z(R, n, stride);
          conv.Apply(hist.data() + back * C, static_cast<ptrdiff_t>(C), D, cond.data(), 2, z.col0(),
                     static_cast<ptrdiff_t>(stride), n);
          Error err;
          for (size_t j = 0; j < n; ++j) {
            for (size_t r = 0; r < R; ++r) {
              double want = bias[r], scale = std::abs(bias[r]);
              for (size_t t = 0; t < K; ++t) {
                const size_t frame = back + j - (K - 1 - t) * D;
                for (size_t i = 0; i < C; ++i) {
                  const double term = double(taps[t * R * C + i * R + r]) * hist[frame * C + i];
                  want += term;
                  scale += std::abs(term);
                }
              }
              for (size_t k = 0; k < 2; ++k) {
                const double term = double(mixin[k * R + r]) * cond[j * 2 + k];
                want += term;
                scale += std::abs(term);
              }
              err.Add(*z.at(r, j), want, scale);
            }
          }
          EXPECT_LT(err.worst, kTolerance) << R << "x" << C << " K=" << K << " D=" << D << " n=" << n
                                           << " stride=" << stride;
          EXPECT_TRUE(z.GuardsIntact()) << R << "x" << C << " K=" << K << " n=" << n << " stride=" << stride;
        }
      }
    }
  }
}

// out = W in + b + residual, with and without bias and residual.
TEST(WaveNetKernels, DenseMatchesTheReference) {
  vektest::Random rng(12);
  for (const Shape& s : kShapes) {
    for (size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
      for (int variant = 0; variant < 2; ++variant) {
        const size_t R = s.rows, C = s.depth;
        const bool withBias = variant == 0;
        // A weight matrix with a column stride above its rows; input columns
        // further apart than their depth, or back to back.
        const size_t inStride = withBias ? C + 2 : C;
        std::vector<float> W = Random(rng, (R + 3) * C), bias = Random(rng, R);
        std::vector<float> in = Random(rng, inStride * n), res = Random(rng, R * n);
        PackedDense dense;
        dense.Pack(R, C, W.data(), static_cast<ptrdiff_t>(R + 3), withBias ? bias.data() : nullptr);
        Block out(R, n, R);
        dense.Apply(in.data(), static_cast<ptrdiff_t>(inStride), withBias ? nullptr : res.data(),
                    static_cast<ptrdiff_t>(R), out.col0(), static_cast<ptrdiff_t>(R), n);
        Error err;
        for (size_t j = 0; j < n; ++j) {
          for (size_t r = 0; r < R; ++r) {
            double want = withBias ? bias[r] : res[j * R + r];
            double scale = std::abs(want);
            for (size_t i = 0; i < C; ++i) {
              const double term = double(W[i * (R + 3) + r]) * in[j * inStride + i];
              want += term;
              scale += std::abs(term);
            }
            err.Add(*out.at(r, j), want, scale);
          }
        }
        EXPECT_LT(err.worst, kTolerance) << R << "x" << C << " n=" << n << (withBias ? " bias" : " residual");
        EXPECT_TRUE(out.GuardsIntact()) << R << "x" << C << " n=" << n;
      }
    }
  }
}

// Each column's arithmetic does not depend on the columns around it, so a
// block cut into pieces gives the same bits.
TEST(WaveNetKernels, CuttingTheBlockChangesNoBit) {
  vektest::Random rng(13);
  for (const Shape& s : kShapes) {
    if (s.rows != s.depth) continue;
    const size_t R = s.rows, K = 3, D = 4, n = 64, back = (K - 1) * D;
    std::vector<float> taps = Random(rng, K * R * R), bias = Random(rng, R), mixin = Random(rng, R),
                       w1 = Random(rng, R * R), b1 = Random(rng, R);
    std::vector<float> hist = Random(rng, (back + n) * R), cond = Random(rng, n);
    PackedWaveNetLayer layer;
    layer.Pack(R, K, taps.data(), static_cast<ptrdiff_t>(R * R), static_cast<ptrdiff_t>(R), bias.data(), 1,
               mixin.data(), static_cast<ptrdiff_t>(R), w1.data(), static_cast<ptrdiff_t>(R), b1.data());
    const auto ch = static_cast<ptrdiff_t>(R);
    auto run = [&](const std::vector<size_t>& cuts) {
      std::vector<float> z(R * n), head(R * n, 0.5f), out(R * n);
      size_t j = 0;
      for (size_t m : cuts) {
        layer.Step(hist.data() + (back + j) * R, ch, D, cond.data() + j, 1, z.data() + j * R, ch,
                   head.data() + j * R, ch, out.data() + j * R, ch, m);
        j += m;
      }
      EXPECT_EQ(j, n);
      z.insert(z.end(), head.begin(), head.end());
      z.insert(z.end(), out.begin(), out.end());
      return z;
    };
    const auto whole = run({64});
    EXPECT_EQ(whole, run({1, 6, 7, 50})) << R;
    EXPECT_EQ(whole, run(std::vector<size_t>(64, 1))) << R;
  }
}

// The layer step is the convolution, the fast tanh (bit for bit, also on
// the head sum) and the 1x1 with its residual. Channel counts with a
// one-pass kernel run it (several frames per vector, partial vectors at the
// end of odd blocks); it must give the bits of the three passes.
TEST(WaveNetKernels, LayerStepIsConvolutionTanhAndResidual) {
  vektest::Random rng(14);
  for (size_t R : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{6}, size_t{8}, size_t{12}, size_t{16},
                   size_t{33}}) {
    for (size_t K : kKernelSizes) {
      for (size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
        const size_t D = 1 + (R + K + n) % 5, back = (K - 1) * D;
        std::vector<float> taps = Random(rng, K * R * R), bias = Random(rng, R), mixin = Random(rng, R),
                           w1 = Random(rng, R * R), b1 = Random(rng, R);
        std::vector<float> hist = Random(rng, (back + n) * R), cond = Random(rng, n);
        PackedWaveNetLayer layer;
        layer.Pack(R, K, taps.data(), static_cast<ptrdiff_t>(R * R), static_cast<ptrdiff_t>(R), bias.data(), 1,
                   mixin.data(), static_cast<ptrdiff_t>(R), w1.data(), static_cast<ptrdiff_t>(R), b1.data());
#if defined(__x86_64__) || defined(__i386__)
        if (R == 2 || R == 4) {
          EXPECT_TRUE(layer.Fused()) << R;  // every x86 vector width has these
        }
#elif defined(__aarch64__)
        // NEON: every count with a layer kernel, 6 to 16 channels spanning
        // two to four vectors per frame.
        EXPECT_EQ(layer.Fused(), R == 2 || R == 4 || R == 6 || R == 8 || R == 12 || R == 16) << R;
#endif
        const auto ch = static_cast<ptrdiff_t>(R);
        const float* h = hist.data() + back * R;
        Block z(R, n, R), head(R, n, R), out(R, n, R);
        std::vector<float> head0 = Random(rng, R * n);
        for (size_t j = 0; j < n; ++j) std::copy_n(head0.data() + j * R, R, head.at(0, j));
        layer.Step(h, ch, D, cond.data(), 1, z.col0(), ch, head.col0(), ch, out.col0(), ch, n);
        EXPECT_TRUE(z.GuardsIntact() && head.GuardsIntact() && out.GuardsIntact()) << R << " K=" << K << " n=" << n;

        // The three passes on their own.
        std::vector<float> conv(R * n), out3(R * n);
        layer.conv.Apply(h, ch, D, cond.data(), 1, conv.data(), ch, n);
        std::vector<float> z3 = conv;
        Ravlin::kernels::TanhAddHead(z3.data(), ch, nullptr, 0, R, n);
        layer.dense1x1.Apply(z3.data(), ch, h, ch, out3.data(), ch, n);
        Error err;
        for (size_t j = 0; j < n; ++j) {
          for (size_t r = 0; r < R; ++r) {
            const size_t k = j * R + r;
            ASSERT_EQ(*z.at(r, j), Ravlin::FastMath::Tanh(conv[k])) << R << " K=" << K << " n=" << n << " at " << k;
            ASSERT_EQ(*head.at(r, j), head0[k] + *z.at(r, j)) << R << " K=" << K << " n=" << n << " at " << k;
            ASSERT_EQ(*out.at(r, j), out3[k]) << R << " K=" << K << " n=" << n << " at " << k;
            double want = double(b1[r]) + h[k], scale = std::abs(want);
            for (size_t i = 0; i < R; ++i) {
              const double term = double(w1[i * R + r]) * *z.at(i, j);
              want += term;
              scale += std::abs(term);
            }
            err.Add(*out.at(r, j), want, scale);
          }
        }
        EXPECT_LT(err.worst, kTolerance) << R << " K=" << K << " n=" << n;
      }
    }
  }
}

// Columns further apart than their rows (a block inside a taller matrix):
// the rows between stay untouched.
TEST(WaveNetKernels, TanhAndHeadSumLeaveTheGapsAlone) {
  vektest::Random rng(15);
  for (size_t R : {size_t{1}, size_t{3}, size_t{6}, size_t{17}}) {
    const size_t n = 9;
    Block z(R, n, R + 2), head(R, n, R + 3);
    std::vector<float> z0(R * n), h0(R * n);
    for (size_t j = 0; j < n; ++j) {
      for (size_t r = 0; r < R; ++r) {
        z0[j * R + r] = *z.at(r, j) = rng.Uniform(-4.0f, 4.0f);
        h0[j * R + r] = *head.at(r, j) = rng.Uniform(-1.0f, 1.0f);
      }
    }
    Ravlin::kernels::TanhAddHead(z.col0(), static_cast<ptrdiff_t>(R + 2), head.col0(), static_cast<ptrdiff_t>(R + 3),
                                 R, n);
    for (size_t j = 0; j < n; ++j) {
      for (size_t r = 0; r < R; ++r) {
        const float t = Ravlin::FastMath::Tanh(z0[j * R + r]);
        ASSERT_EQ(*z.at(r, j), t);
        ASSERT_EQ(*head.at(r, j), h0[j * R + r] + t);
      }
    }
    EXPECT_TRUE(z.GuardsIntact() && head.GuardsIntact()) << R;
  }
}

}  // namespace
