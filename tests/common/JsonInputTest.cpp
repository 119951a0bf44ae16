// The checked number conversions and the depth-limited document reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/JsonDocument.h"
#include "common/JsonNumbers.h"

namespace {

using nlohmann::json;
using vek::common::Fraction;

// Runs the conversion and hands back the text of the std::runtime_error it throws, or an empty
// string when it returns normally. The library's json::type_error and json::parse_error do not
// derive from std::runtime_error, so they pass through here and fail the calling test; that is why
// those cases use EXPECT_THROW instead.
std::string Refusal(const std::function<void()>& convert) {
  try {
    convert();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The range applies to the truncated value: -2147483648.5 lies below the smallest int but still
// converts, since dropping the fraction gives -2147483648.
TEST(JsonNumbers, IntConvertsAsTheLibraryInRangeAndRefusesWhatItCannotHold) {
  // In range: the library's own conversion (fractions toward zero, booleans 0 and 1).
  const std::pair<json, int> converts[] = {{json(16.9), 16},       {json(-2.9), -2},
                                           {json(true), 1},        {json(2147483647), 2147483647},
                                           {json(-2147483648.5), -2147483648}, {json(2147483647.9), 2147483647}};
  for (const auto& [value, expected] : converts) EXPECT_EQ(vek::common::json_int(value, "k"), expected) << value;

  // 4294967299 is 2^32 + 3, which a plain 32-bit cast would turn into 3; 2147483648.0 and
  // -2147483649.0 are the first whole numbers outside either end.
  for (const json& value : {json(4294967299ull), json(2147483648.0), json(-2147483649.0), json(1e300), json(-1e10),
                            json(std::numeric_limits<uint64_t>::max())}) {
    EXPECT_EQ(Refusal([&] { vek::common::json_int(value, "channels", "Ctx: "); }),
              "Ctx: \"channels\" is out of the 32-bit range: " + value.dump());
  }
  // A numeric string is not parsed and null does not become 0; both keep the library's own
  // exception type.
  EXPECT_THROW(vek::common::json_int(json("3"), "k"), json::type_error);
  EXPECT_THROW(vek::common::json_int(json(), "k"), json::type_error);
}

TEST(JsonNumbers, SizesAreWholeAndWithinTheirBounds) {
  EXPECT_EQ(vek::common::json_size(json(7), "k", 1, 100), 7u);
  EXPECT_EQ(vek::common::json_size(json(7.0), "k", 1, 100), 7u);
  EXPECT_EQ(vek::common::json_size(json(7.9), "k", 1, 100, Fraction::Truncate), 7u);
  // Called without bounds, so the defaults have to admit both 0 and the largest uint64_t.
  EXPECT_EQ(vek::common::json_size(json(false), "k"), 0u);
  // This value has no exact double: a detour through floating point would round it up to 2^64.
  EXPECT_EQ(vek::common::json_size(json(std::numeric_limits<uint64_t>::max()), "k"),
            std::numeric_limits<uint64_t>::max());

  // The lower bound picks the wording, "positive" for 1 and "non-negative" for 0. -0.5 is refused
  // even under Truncate, although cutting its fraction would leave 0. 18446744073709551616.0 is
  // 2^64, one past the maximum; the maximum itself rounds to 2^64 as a double, so a simple
  // floating-point "greater than" would miss it.
  const struct {
    json value;
    uint64_t min, max;
    Fraction fraction;
    std::string message;
  } refusals[] = {
      {json(7.5), 1, 100, Fraction::Refuse, "\"n\" must be a positive whole number, but is 7.5"},
      {json(-1), 1, 100, Fraction::Refuse, "\"n\" must be a positive whole number, but is -1"},
      {json(-0.5), 0, 100, Fraction::Truncate, "\"n\" must be a non-negative whole number, but is -0.5"},
      {json(0), 1, 100, Fraction::Refuse, "\"n\" must be at least 1"},
      {json(101), 1, 100, Fraction::Refuse, "\"n\" is too large: 101"},
      {json(1e300), 0, std::numeric_limits<uint64_t>::max(), Fraction::Truncate, "\"n\" is too large: 1e+300"},
      {json(18446744073709551616.0), 0, std::numeric_limits<uint64_t>::max(), Fraction::Refuse,
       "\"n\" is too large: 1.8446744073709552e+19"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(Refusal([&] { vek::common::json_size(r.value, "n", r.min, r.max, r.fraction); }), r.message) << r.value;
  EXPECT_THROW(vek::common::json_size(json::array(), "k"), json::type_error);
}

// As a double, 3.4028235e38 is slightly above the largest float, so comparing it with that maximum
// before rounding would refuse it.
TEST(JsonNumbers, FloatsBeyondSinglePrecisionAreRefused) {
  // The largest float as numpy prints it rounds to it; 1e39 has no float value.
  EXPECT_EQ(vek::common::json_float(json(3.4028235e38), "w"), std::numeric_limits<float>::max());
  EXPECT_EQ(vek::common::json_float(json(-0.25), "w"), -0.25f);
  EXPECT_EQ(vek::common::json_float(json(3), "w"), 3.0f);
  EXPECT_EQ(Refusal([] { vek::common::json_float(json(1e39), "w"); }),
            "\"w\" is out of the single-precision range: 1e+39");
  // A refused element is named by its zero-based index, here 1 for the second entry.
  EXPECT_EQ(Refusal([] { vek::common::json_float_list(json::array({0.5, -1e300}), "weights"); }),
            "\"weights[1]\" is out of the single-precision range: -1e+300");
  EXPECT_EQ(vek::common::json_float_list(json::array({1, 2.5, true}), "weights"), (std::vector<float>{1, 2.5f, 1}));
  EXPECT_THROW(vek::common::json_float_list(json::array({1, "2"}), "weights"), json::type_error);
}

TEST(JsonNumbers, SampleRatesUpToTenMegahertz) {
  // Rates come back unchanged, -1 and 0 included, and 10 MHz itself still passes.
  for (double rate : {-1.0, 0.0, 8000.0, 768000.0, 10e6}) EXPECT_EQ(vek::common::checked_sample_rate(rate, "r"), rate);
  EXPECT_EQ(Refusal([] { vek::common::checked_sample_rate(1e12, "sample_rate"); }),
            "\"sample_rate\" 1e+12 is above the limit of 10 MHz");
  // Large negative rates are refused too; only the presence of a message is checked, not its
  // wording.
  EXPECT_FALSE(Refusal([] { vek::common::checked_sample_rate(-1e300, "r"); }).empty());
}

TEST(JsonDocument, ReadsOneValueAsTheStreamExtractionDoes) {
  std::istringstream trailing(R"({"a": [1, 2]} trailing text)");
  EXPECT_EQ(vek::common::read_json_document(trailing), json::parse(R"({"a": [1, 2]})"));
  // In order: no value at all, an object cut short, a comment, and a trailing comma.
  for (const char* bad : {"", "{\"a\": ", "// comment\n{}", "[1,]"}) {
    std::istringstream stream(bad);
    EXPECT_THROW(vek::common::read_json_document(stream), json::parse_error) << bad;
  }
}

TEST(JsonDocument, RefusesNestingPastTheLimitAndTakesItUpToIt) {
  // Even levels are arrays and odd ones objects, closed in reverse order: depth 3 gives
  // [{"k":[0]}]. Both kinds therefore count toward the limit, while the innermost 0 adds no level.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += "0";
    for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    return text;
  };
  std::istringstream at_limit(nested(vek::common::kMaxJsonDepth));
  EXPECT_NO_THROW(vek::common::read_json_document(at_limit));
  std::istringstream past(nested(vek::common::kMaxJsonDepth + 1));
  // The expected text spells out 512, so a change to kMaxJsonDepth needs a change here as well.
  EXPECT_EQ(Refusal([&] { vek::common::read_json_document(past); }),
            "Model file is nested deeper than 512 levels of arrays and objects; refused");
}

}  // namespace
