// The recurrent layers' matrix-vector kernels against a float64 reference, on
// odd and fixed sizes; and the fixed-size instantiations against the
// run-time-sized call, which must give the same bits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/GateProduct.h"
#include "support/TestSupport.h"

namespace {

using Ravlin::detail::Dot8;
using Ravlin::detail::GateProduct;

// out = init + M x with M column-major, in double; `scale` gets sum |terms|.
std::vector<double> Reference(const std::vector<float>& m, const std::vector<float>& x, const std::vector<float>& init,
                              size_t rows, size_t cols, std::vector<double>& scale) {
  std::vector<double> out(rows);
  scale.assign(rows, 0.0);
  for (size_t r = 0; r < rows; ++r) {
    double s = init[r];
    scale[r] = std::fabs(s);
    for (size_t j = 0; j < cols; ++j) {
      s += double(m[j * rows + r]) * double(x[j]);
      scale[r] += std::fabs(double(m[j * rows + r]) * double(x[j]));
    }
    out[r] = s;
  }
  return out;
}

// Run-time sizes: kept out of line so that the sizes stay unknown.
[[gnu::noinline]] void RunTimeProduct(const float* m, const float* x, const float* init, float* out, size_t rows,
                                      size_t cols) {
  GateProduct(m, x, init, out, rows, cols);
}

template <size_t Rows, size_t Cols>
void FixedProduct(const float* m, const float* x, const float* init, float* out) {
  GateProduct(m, x, init, out, Rows, Cols);
}

struct Shape {
  size_t rows, cols;
};

TEST(GateProduct, MatchesTheFloat64ReferenceOnEveryShape) {
  // Odd row counts run every block kind (full, half and quarter packets and
  // the scalar tail); the multiples of 4 are the LSTM and GRU gate counts.
  const std::vector<Shape> shapes = {{1, 1},  {1, 7},   {5, 1},   {5, 6},   {7, 8},    {33, 34},  {32, 9},
                                     {48, 17}, {64, 17}, {64, 32}, {96, 25}, {128, 33}, {132, 34}, {200, 3}};
  vektest::Random random(7);
  for (const Shape& s : shapes) {
    const auto m = random.Vector(s.rows * s.cols, -1.0f, 1.0f);
    const auto x = random.Vector(s.cols, -1.0f, 1.0f);
    const auto init = random.Vector(s.rows, -1.0f, 1.0f);
    std::vector<float> out(s.rows, 0.0f);
    RunTimeProduct(m.data(), x.data(), init.data(), out.data(), s.rows, s.cols);
    std::vector<double> scale;
    const std::vector<double> want = Reference(m, x, init, s.rows, s.cols, scale);
    for (size_t r = 0; r < s.rows; ++r) {
      EXPECT_NEAR(out[r], want[r], 1e-6 * (scale[r] + 1.0)) << s.rows << "x" << s.cols << " row " << r;
    }
    // In place over the initial values, as documented.
    std::vector<float> inPlace = init;
    RunTimeProduct(m.data(), x.data(), inPlace.data(), inPlace.data(), s.rows, s.cols);
    EXPECT_EQ(inPlace, out) << s.rows << "x" << s.cols;
  }
}

template <size_t Rows, size_t Cols>
void ExpectFixedEqualsRunTime(vektest::Random& random) {
  const auto m = random.Vector(Rows * Cols, -1.0f, 1.0f);
  const auto x = random.Vector(Cols, -1.0f, 1.0f);
  const auto init = random.Vector(Rows, -1.0f, 1.0f);
  std::vector<float> fixed(Rows), general(Rows);
  FixedProduct<Rows, Cols>(m.data(), x.data(), init.data(), fixed.data());
  RunTimeProduct(m.data(), x.data(), init.data(), general.data(), Rows, Cols);
  EXPECT_EQ(0, std::memcmp(fixed.data(), general.data(), Rows * sizeof(float))) << Rows << "x" << Cols;
}

TEST(GateProduct, FixedSizesGiveTheBitsOfTheRunTimeCall) {
  vektest::Random random(8);
  ExpectFixedEqualsRunTime<32, 9>(random);    // LSTM 8: first layer
  ExpectFixedEqualsRunTime<48, 13>(random);   // LSTM 12
  ExpectFixedEqualsRunTime<64, 17>(random);   // LSTM 16
  ExpectFixedEqualsRunTime<96, 48>(random);   // LSTM 24: further layer
  ExpectFixedEqualsRunTime<128, 33>(random);  // LSTM 32
  ExpectFixedEqualsRunTime<36, 12>(random);   // GRU 12: whole packets and a tail
  ExpectFixedEqualsRunTime<48, 1>(random);    // GRU 16: input product
  ExpectFixedEqualsRunTime<7, 5>(random);
}

TEST(GateProduct, DotMatchesTheFloat64Reference) {
  vektest::Random random(9);
  for (size_t n : {1, 5, 7, 8, 9, 16, 33}) {
    const auto w = random.Vector(n, -1.0f, 1.0f);
    const auto x = random.Vector(n, -1.0f, 1.0f);
    double want = 0.25, scale = 0.25;
    for (size_t k = 0; k < n; ++k) {
      want += double(w[k]) * x[k];
      scale += std::fabs(double(w[k]) * x[k]);
    }
    EXPECT_NEAR(Dot8(w.data(), x.data(), 0.25f, n), want, 1e-6 * scale) << n;
  }
}

}  // namespace
