// Checked conversions of JSON numbers into integer sizes and floats.
//
// The JSON library's own number conversion (`get<int>()`, `get<size_t>()`,
// `get<float>()`) is undefined behaviour for a floating-point value outside the
// target's range (1e10 into an int, -1.5 into an unsigned type, 1e300 into a
// float) and silently wraps integers (4294967299 into an int reads as 3). Every
// reader of a model file converts its numbers here instead, so that such a value
// is refused with a message that names the key and the value as the file gives it.
//
// In range, the conversions are the library's: a floating-point value converts
// by truncation toward zero where fractions are allowed, and booleans read as 0
// and 1. A value that is neither a number nor a boolean raises the library's own
// type error ("type must be number, but is ..."), as the plain conversion does.
//
// Load time only: raises std::runtime_error.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vek::common {

// Whether a number that is not whole is truncated toward zero (as the JSON
// library converts) or refused (where a count must be a whole number).
enum class Fraction { Truncate, Refuse };

// The JSON library's integer conversion in 64 bits, saturating at the ends of
// the signed 64-bit range instead of overflowing. For readers that compare a
// value with a few expected ones, where a huge value simply matches nothing.
int64_t json_integer_saturated(const nlohmann::json& value);

// A signed 32-bit int as the library converts it (fractions truncated),
// refusing a value the conversion cannot represent:
//   <context>"<key>" is out of the 32-bit range: <value>
int json_int(const nlohmann::json& value, std::string_view key, std::string_view context = {});

// A size or count from `min` to `max`. Refusals:
//   <context>"<key>" must be a positive whole number, but is <value>   (negative, or fractional with
//                                                                      Fraction::Refuse; "non-negative"
//                                                                      when min is 0)
//   <context>"<key>" must be at least <min>                            (a whole number below min)
//   <context>"<key>" is too large: <value>                             (above max)
uint64_t json_size(const nlohmann::json& value, std::string_view key, uint64_t min = 0,
                   uint64_t max = std::numeric_limits<uint64_t>::max(), Fraction fraction = Fraction::Refuse,
                   std::string_view context = {});

// A single-precision float, refusing a finite value beyond the float range:
//   <context>"<key>" is out of the single-precision range: <value>
float json_float(const nlohmann::json& value, std::string_view key, std::string_view context = {});

// A list of floats (a JSON array of numbers or booleans), each checked as
// json_float; the key of an entry reads "<key>[<index>]". Other values raise the
// library's type errors as `get<std::vector<float>>()` does.
std::vector<float> json_float_list(const nlohmann::json& value, std::string_view key, std::string_view context = {});

// Sample rates past this are refused: a model expecting one would prewarm for
// hours (ten million frames a second of prewarm per second of look-back).
inline constexpr double kMaxSampleRate = 10.0e6;

// Returns `rate` unchanged when its magnitude is at most kMaxSampleRate (the
// absent rate -1 included); otherwise refuses:
//   <context>"<key>" <rate> is above the limit of 10 MHz
double checked_sample_rate(double rate, std::string_view key, std::string_view context = {});

}  // namespace vek::common
