/*
 * Checks FastMath's tanh and sigmoid at fixed points, then sweeps tanh against a double-precision
 * evaluation of the same rational formula and against std::tanh. The block forms are then held to
 * the scalar form bit for bit, so the scalar accuracy results carry over to them.
 */
#include <cmath>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "common/FastMath.h"

using Ravlin::FastMath;

namespace {

// The rational approximation evaluated in double, independent of the
// single-precision operation order.
double ReferenceTanh(double x) {
  const double a = std::fabs(x), s = x * x;
  const double num = x * (2.4555075 + 2.4555075 * a + (0.89322984 + 0.82122666 * a) * s);
  // The denominator stays at or above 2.4450665, so there is no division by zero. For large x the
  // cubic terms dominate and the quotient tends to 0.82122666 / 0.8146427, about 1.00808, not 1.
  const double den = 2.4450665 + (s + 2.4450665) * std::fabs(x + 0.8146427 * x * a);
  return num / den;
}

TEST(FastMath, KnownValues) {
  EXPECT_EQ(FastMath::Tanh(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(FastMath::Tanh(1.0f), 0.76184344f);
  EXPECT_EQ(FastMath::Tanh(-1.0f), -FastMath::Tanh(1.0f));
  EXPECT_FLOAT_EQ(FastMath::Tanh(10.0f), 1.0003301f);
  EXPECT_FLOAT_EQ(FastMath::Tanh(1e8f), 1.0080819f);
  EXPECT_EQ(FastMath::Sigmoid(0.0f), 0.5f);
  EXPECT_GT(FastMath::Sigmoid(20.0f), 1.0f);  // not clamped
  EXPECT_TRUE(std::isnan(FastMath::Tanh(NAN)));
}

TEST(FastMath, MatchesFormulaAndStaysCloseToTanh) {
  double worstFormula = 0.0, worstTanh = 0.0;
  // Steps of 1e-4 cover -10 to 10.
  for (int i = -100000; i <= 100000; ++i) {
    const float x = static_cast<float>(i) * 1e-4f;
    const float t = FastMath::Tanh(x);
    worstFormula = std::max(worstFormula, std::fabs(t - ReferenceTanh(x)));
    worstTanh = std::max(worstTanh, std::fabs(t - std::tanh(static_cast<double>(x))));
    EXPECT_EQ(FastMath::Tanh(-x), -t);
  }
  EXPECT_LT(worstFormula, 5e-7);  // a few single-precision ulps
  EXPECT_LT(worstTanh, 0.00044);
}

TEST(FastMath, BlockFormEqualsScalarForEveryLengthAndOffset) {
  std::vector<float> source(70);
  for (size_t i = 0; i < source.size(); ++i) source[i] = std::sin(static_cast<float>(i) * 1.7f) * 6.0f;
  // Four start offsets with every length that fits exercise unaligned starts and leftover
  // elements; values outside the range must keep their exact bits.
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t len = 0; len + offset <= source.size(); ++len) {
      std::vector<float> data = source;
      FastMath::Tanh(data.data() + offset, len);
      for (size_t i = 0; i < data.size(); ++i) {
        const bool inside = i >= offset && i < offset + len;
        ASSERT_EQ(data[i], inside ? FastMath::Tanh(source[i]) : source[i]) << "offset " << offset << " len " << len;
      }
    }
  }
}

TEST(FastMath, BlockOfSixRowsOneColumn) {
  Eigen::Matrix<float, 6, 64> block;
  // Storage is column-major, so element (0, 1) directly follows the six processed floats, and a
  // write past them would replace the 7.
  block.setConstant(7.0f);
  for (int r = 0; r < 6; ++r) block(r, 0) = 0.3f * static_cast<float>(r) - 0.9f;
  const Eigen::Matrix<float, 6, 64> before = block;
  FastMath::Tanh(&block, 1);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(block(r, 0), FastMath::Tanh(before(r, 0)));
  EXPECT_EQ(block(0, 1), 7.0f);  // column 1 untouched
  FastMath::Tanh(&block, 0);
  EXPECT_EQ(block(0, 1), 7.0f);
}

}  // namespace
