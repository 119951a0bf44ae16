// The packed LSTM step of the fast maths provider: its vector tanh and
// sigmoid against the provider's own scalar and Eigen forms bit for bit, and
// the fixed-size steps against the run-time-sized one bit for bit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "lamina/LSTMKernel.h"
#include "support/TestSupport.h"

namespace {

namespace ei = Eigen::internal;
using Lamina::detail::FloatPacket;
using Lamina::detail::kFloatLanes;

// Inputs: the special values, the edges of the clamp and of the |x| < 0.0004
// shortcut with their float neighbours, and one float pattern in every 4093
// of all 2^32 (every exponent, subnormals, infinities and NaNs among them).
std::vector<float> TanhInputs() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                          1e-30f, 1e-10f, 0.5f, 1.0f, 3.0f, 20.0f, 1e30f, std::numeric_limits<float>::max(), inf,
                          std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(0x7f800001u),
                          std::bit_cast<float>(0xffc00000u)};
  for (float edge : {7.90531110763549805f, 0.0004f, 15.810622f, 0.0008f}) {
    float lo = edge, hi = edge;
    for (int k = 0; k < 4; ++k) {
      v.push_back(lo), v.push_back(hi);
      lo = std::nextafter(lo, 0.0f), hi = std::nextafter(hi, inf);
    }
  }
  for (uint64_t bits = 0; bits < (uint64_t(1) << 32); bits += 4093) v.push_back(std::bit_cast<float>(uint32_t(bits)));
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) v.push_back(-v[i]);
  while (v.size() % kFloatLanes) v.push_back(0.25f);
  return v;
}

// Same bits, or both NaN.
bool SameFloat(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

TEST(LaminaLSTMKernel, VectorTanhAndSigmoidHaveTheProvidersBits) {
  const std::vector<float> x = TanhInputs();
  std::vector<float> tanhOut(x.size()), sigmoidOut(x.size());
  for (size_t i = 0; i < x.size(); i += kFloatLanes) {
    const FloatPacket p = ei::ploadu<FloatPacket>(x.data() + i);
    ei::pstoreu(tanhOut.data() + i, Lamina::detail::clampedTanh(p));
    ei::pstoreu(sigmoidOut.data() + i, Lamina::detail::tanhSigmoid(p));
  }
  // The provider itself, through Eigen's expressions (vectors, then a tail).
  const Eigen::Map<const Eigen::ArrayXf> in(x.data(), Eigen::Index(x.size()));
  const Eigen::ArrayXf providerTanh = Ravlin::FastMathsProvider::tanh(in);
  const Eigen::ArrayXf providerSigmoid = Ravlin::FastMathsProvider::sigmoid(in);
  size_t tanhMismatches = 0, sigmoidMismatches = 0, scalarMismatches = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const float scalar = Lamina::detail::ClampedTanhOp<float>{}(x[i]);
    const bool tanhOk = SameFloat(tanhOut[i], providerTanh(Eigen::Index(i)));
    const bool sigmoidOk = SameFloat(sigmoidOut[i], providerSigmoid(Eigen::Index(i)));
    const bool scalarOk = SameFloat(tanhOut[i], scalar);
    tanhMismatches += !tanhOk, sigmoidMismatches += !sigmoidOk, scalarMismatches += !scalarOk;
    if (!tanhOk || !sigmoidOk || !scalarOk) {
      ADD_FAILURE() << "x = " << x[i] << " (0x" << std::hex << std::bit_cast<uint32_t>(x[i]) << std::dec
                    << "): tanh " << tanhOut[i] << ", provider " << providerTanh(Eigen::Index(i)) << ", scalar "
                    << scalar << "; sigmoid " << sigmoidOut[i] << ", provider " << providerSigmoid(Eigen::Index(i));
      if (tanhMismatches + sigmoidMismatches + scalarMismatches > 10) break;
    }
  }
  EXPECT_EQ(tanhMismatches + sigmoidMismatches + scalarMismatches, 0u) << "of " << x.size() << " inputs";
}

// The packed layout of lamina/LSTMKernel.h, filled from gate rows (blocks
// f, i, o, c~ of H rows; columns: inputs, hidden units, bias).
std::vector<float> Pack(const std::vector<float>& rowMajor, int I, int H, int Hp) {
  const int cols = I + H + 1;
  std::vector<float> packed(size_t(4 * Hp) * size_t(cols), 0.0f);
  for (int k = 0; k < cols; ++k)
    for (int g = 0; g < 4; ++g)
      for (int u = 0; u < H; ++u)
        packed[size_t(k) * size_t(4 * Hp) + size_t(g * Hp + u)] = rowMajor[size_t(g * H + u) * size_t(cols) + size_t(k)];
  return packed;
}

void ExpectFixedMatchesGeneral(int I, int H) {
  SCOPED_TRACE(testing::Message() << "I " << I << ", H " << H);
  const Lamina::detail::LSTMPackedKernels fixed = Lamina::detail::lstmPackedKernels(I, H);
  const Lamina::detail::LSTMPackedKernels general = Lamina::detail::lstmGeneralKernels(I, H);
  ASSERT_NE(fixed.step, general.step) << "no fixed-size step picked";
  const int Hp = fixed.paddedUnits;
  ASSERT_EQ(general.paddedUnits, Hp);
  ASSERT_GE(Hp, H);
  vektest::Random random(uint64_t(31 * I + H));
  const std::vector<float> w = Pack(random.Vector(size_t(4 * H) * size_t(I + H + 1), -1.2f, 1.2f), I, H, Hp);
  std::vector<float> xhFixed(size_t(I + Hp), 0.0f), cFixed(size_t(Hp), 0.0f), sums(size_t(4 * Hp));
  std::vector<float> xhGeneral = xhFixed, cGeneral = cFixed;
  for (int t = 0; t < 300; ++t) {
    const std::vector<float> x = random.Vector(size_t(I), -2.0f, 2.0f);
    std::copy(x.begin(), x.end(), xhFixed.begin());
    std::copy(x.begin(), x.end(), xhGeneral.begin());
    fixed.step(w.data(), xhFixed.data(), cFixed.data(), sums.data(), I, H);
    general.step(w.data(), xhGeneral.data(), cGeneral.data(), sums.data(), I, H);
    ASSERT_EQ(xhFixed, xhGeneral) << "hidden state, step " << t;
    ASSERT_EQ(cFixed, cGeneral) << "cell state, step " << t;
  }
  // The padding lanes stay zero.
  for (int u = H; u < Hp; ++u) EXPECT_EQ(xhFixed[size_t(I + u)], 0.0f) << u;
  for (int u = H; u < Hp; ++u) EXPECT_EQ(cFixed[size_t(u)], 0.0f) << u;
  if (I != 1) return;
  // The steps with the one-output head, from the state reached above.
  ASSERT_NE(fixed.headSteps, general.headSteps);
  const std::vector<float> head = random.Vector(size_t(H), -0.5f, 0.5f), in = random.Vector(200, -1.0f, 1.0f);
  std::vector<float> outFixed(in.size()), outGeneral(in.size());
  fixed.headSteps(w.data(), xhFixed.data(), cFixed.data(), sums.data(), H, in.data(), outFixed.data(), in.size(),
                  head.data(), 0.125f);
  general.headSteps(w.data(), xhGeneral.data(), cGeneral.data(), sums.data(), H, in.data(), outGeneral.data(),
                    in.size(), head.data(), 0.125f);
  EXPECT_EQ(outFixed, outGeneral);
  EXPECT_EQ(xhFixed, xhGeneral);
}

TEST(LaminaLSTMKernel, FixedSizeStepsHaveTheBitsOfTheRunTimeSizedStep) {
  for (int H : Ravlin::detail::kFixedHiddenSizes) {
    ExpectFixedMatchesGeneral(1, H);
    ExpectFixedMatchesGeneral(H, H);
  }
}

}  // namespace
