/*
 * Turns JSON numbers into C++ integers and floats by switching on the type the library stored,
 * testing the range in that type and converting only afterwards. A failed test ends in refuse()
 * and a value of the wrong kind in type_error(); both throw, so no conversion runs on a value that
 * failed. json_integer_saturated() clamps instead of refusing. The functions share no state and
 * can be called in any order.
 */
#include "common/JsonNumbers.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vek::common {

namespace {

using nlohmann::json;

// The context goes straight before the quoted key, so it has to bring its own separator, as "layer
// 3: " does.
[[noreturn]] void refuse(std::string_view context, std::string_view key, const std::string& what) {
  std::string message(context);
  message += '"';
  message += key;
  message += "\" ";
  message += what;
  throw std::runtime_error(message);
}

// The library's type error for a value that is neither a number nor a boolean.
[[noreturn]] void type_error(const json& value) {
  (void)value.get<double>();
  throw std::logic_error("unreachable: a number converted");  // get<double>() raised for a non-number
}

// Both powers of two are exact in a double, while INT64_MAX and UINT64_MAX would round up to them,
// so the upper range tests use >= against these.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

int64_t json_integer_saturated(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN fails both comparisons below and would reach the cast, which is undefined for it.
      if (std::isnan(d)) return 0;
      if (d >= kTwoTo63) return std::numeric_limits<int64_t>::max();
      if (d <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default:
      type_error(value);
  }
}

int json_int(const json& value, std::string_view key, std::string_view context) {
  bool in_range = true;
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: {
      const int64_t i = value.get<int64_t>();
      in_range = i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max();
      break;
    }
    case json::value_t::number_unsigned:
      in_range = value.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max());
      break;
    case json::value_t::number_float: {
      // Truncation toward zero lands in range exactly when the value lies
      // strictly between INT_MIN - 1 and INT_MAX + 1 (NaN fails both).
      const double d = value.get<double>();
      // For example, 2147483647.5 passes and becomes 2147483647, while 2147483648.0 is refused.
      in_range = d > double(std::numeric_limits<int>::min()) - 1.0 && d < double(std::numeric_limits<int>::max()) + 1.0;
      break;
    }
    default:
      type_error(value);
  }
  if (!in_range) refuse(context, key, "is out of the 32-bit range: " + value.dump());
  return value.get<int>();
}

// Sign and fraction are tested first, then max, then min. With min 1, a value of -1 "must be a
// positive whole number", while 0 gets as far as the last test and "must be at least 1".
uint64_t json_size(const json& value, std::string_view key, uint64_t min, uint64_t max, Fraction fraction,
                   std::string_view context) {
  const std::string sign = min > 0 ? "positive" : "non-negative";
  auto not_whole = [&] { refuse(context, key, "must be a " + sign + " whole number, but is " + value.dump()); };
  auto too_large = [&] { refuse(context, key, "is too large: " + value.dump()); };
  uint64_t size = 0;
  switch (value.type()) {
    case json::value_t::boolean:
      size = value.get<bool>() ? 1 : 0;
      break;
    case json::value_t::number_unsigned:
      size = value.get<uint64_t>();
      break;
    case json::value_t::number_integer: {
      const int64_t i = value.get<int64_t>();
      if (i < 0) not_whole();
      size = uint64_t(i);
      break;
    }
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (!(d >= 0.0)) not_whole();  // negative or NaN
      if (fraction == Fraction::Refuse && d != std::floor(d)) not_whole();
      d = std::trunc(d);
      // Must come before the cast, which is undefined from 2^64 up; the comparison with max below
      // could not catch that afterwards.
      if (d >= kTwoTo64) too_large();
      size = static_cast<uint64_t>(d);
      break;
    }
    default:
      type_error(value);
  }
  if (size > max) too_large();
  if (size < min) refuse(context, key, "must be at least " + std::to_string(min));
  return size;
}

namespace {

// Finite values beyond the largest float, past the point where the conversion
// would still round them to it, have no single-precision value.
bool fits_float(double d) {
  // The factor puts the boundary just under half a float step above the largest float, so
  // 3.4028235e38 still passes and rounds down to that float, while 1e39 does not. Infinities and
  // NaN pass because a float can hold them.
  constexpr double kBoundary = double(std::numeric_limits<float>::max()) * (1.0 + 0x1p-25);
  return !std::isfinite(d) || std::fabs(d) < kBoundary;
}

}  // namespace

float json_float(const json& value, std::string_view key, std::string_view context) {
  if (value.is_number_float() && !fits_float(value.get<double>()))
    refuse(context, key, "is out of the single-precision range: " + value.dump());
  return value.get<float>();  // integers and booleans always fit; the type error for anything else
}

std::vector<float> json_float_list(const json& value, std::string_view key, std::string_view context) {
  if (!value.is_array()) return value.get<std::vector<float>>();  // the library's type error
  std::vector<float> out;
  out.reserve(value.size());
  // Entries are converted one by one, not as a whole list, so that a refusal can name the index.
  for (size_t i = 0; i < value.size(); ++i) {
    const json& entry = value[i];
    if (entry.is_number_float() && !fits_float(entry.get<double>()))
      refuse(context, std::string(key) + "[" + std::to_string(i) + "]",
             "is out of the single-precision range: " + entry.dump());
    out.push_back(entry.get<float>());
  }
  return out;
}

double checked_sample_rate(double rate, std::string_view key, std::string_view context) {
  // Written as a negated <= so that NaN is refused too.
  if (!(std::fabs(rate) <= kMaxSampleRate)) {
    std::ostringstream text;
    // Default stream formatting keeps six significant digits: 12000000 reads 1.2e+07.
    text << rate;
    refuse(context, key, text.str() + " is above the limit of 10 MHz");
  }
  return rate;
}

}  // namespace vek::common
