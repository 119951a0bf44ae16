// Helpers of the layer library's tests: one frame through a layer, and the
// PyTorch fixtures (tests/lamina/fixtures/layers/*.json, written by
// make_fixtures.py beside them) with a stream runner and a comparison.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lamina/Lamina.h"
#include "support/TestSupport.h"

namespace laminatest {

using Vec = std::vector<float>;
using Rows = std::vector<std::vector<float>>;

// One forward of the layer on x; an output it does not write stays -12345.
inline Vec forward(Lamina::Layer<float>& layer, const Vec& x) {
  Vec y(layer.getOutSize(), -12345.0f);
  layer.forward(x.data(), y.data());
  return y;
}

inline nlohmann::json fixture(const std::string& name) {
  return vektest::ReadJson(vektest::SourcePath("tests/lamina/fixtures/layers/" + name));
}

// The numbers of a list of frames ([T][n]) or of values ([T]), in order.
inline std::vector<float> flat(const nlohmann::json& rows) {
  std::vector<float> out;
  for (const auto& row : rows) {
    if (row.is_array())
      for (const auto& v : row) out.push_back(v.get<float>());
    else
      out.push_back(row.get<float>());
  }
  return out;
}

// Runs the frames of `input` ([T][in] or [T]) through the layer, one forward
// each, and returns the outputs concatenated.
inline std::vector<float> runStream(Lamina::Layer<float>& layer, const nlohmann::json& input) {
  const std::vector<float> x = flat(input);
  const size_t in = layer.getInSize(), out = layer.getOutSize();
  const size_t frames = x.size() / in;
  std::vector<float> y(frames * out, -12345.0f);
  for (size_t t = 0; t < frames; ++t) layer.forward(x.data() + t * in, y.data() + t * out);
  return y;
}

inline void expectClose(const std::vector<float>& actual, const nlohmann::json& expected, double tolerance,
                        const std::string& what) {
  const std::vector<float> want = flat(expected);
  ASSERT_EQ(actual.size(), want.size()) << what;
  const double err = vektest::MaxAbsDiff(actual, want);
  EXPECT_LE(err, tolerance) << what;
}

// Both providers share the clamped tanh, which is within a few ulp of tanh;
// the fast sigmoid rides on it. Long recurrent streams accumulate rounding.
inline constexpr double kExactTol = 1e-5;
inline constexpr double kFastTol = 2e-5;

}  // namespace laminatest
