/*
 * Estimates a prewarm's total work with saturating arithmetic, so that a product too large for
 * int64 still compares above the limit instead of wrapping below it.
 */
#include "common/LoadWork.h"

#include <stdexcept>
#include <string>

namespace vek::common {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}  // namespace

int64_t work_add(int64_t a, int64_t b) {
  a = a > 0 ? a : 0;
  b = b > 0 ? b : 0;
  // With b from 0 to kMax the subtraction cannot overflow, as a + b could.
  return a > kMax - b ? kMax : a + b;
}

int64_t work_mul(int64_t a, int64_t b) {
  a = a > 0 ? a : 0;
  b = b > 0 ? b : 0;
  // Testing a first avoids dividing by zero. For a = 4 the quotient is 2^61 - 1, so b = 2^61
  // saturates.
  return (a != 0 && b > kMax / a) ? kMax : a * b;
}

void check_prewarm_work(std::string_view what, int64_t samples, int64_t work_per_sample) {
  const int64_t total = work_mul(samples, work_per_sample);
  if (total <= kMaxPrewarmWork) return;
  std::string message(what);
  message += ": a prewarm of " + std::to_string(samples) + " samples at " + std::to_string(work_per_sample) +
             " multiply-adds a sample (" + (total == kMax ? std::string("more than 2^63") : std::to_string(total)) +
             ") is above the limit of 2^36 multiply-adds (a second or two of one core)";
  throw std::runtime_error(message);
}

}  // namespace vek::common
