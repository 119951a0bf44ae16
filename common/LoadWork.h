// The bound on the work of a load: a model's prewarm runs samples x the work
// of one sample, and a file of a few kilobytes can ask for hours of it (a
// prewarm within the sample caps through thousands of layers, or an LSTM at a
// sample rate just under the rate cap). Each model family estimates the work
// of one sample of its process in multiply-adds, counting the fixed costs of a
// layer or a cell step in the same unit, and refuses a file whose prewarm
// would take more than kMaxPrewarmWork of them. The constants were measured on
// the core's and the engine's own models: one core runs 3 to 5 x 10^10 of
// these units a second, so the bound is a second or two of one core; real
// models (receptive fields of a few thousand samples, LSTMs prewarming half a
// second at their sample rate) stay far below it.
//
// Load time only.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace vek::common {

// 2^36 multiply-adds: a second or two of one core.
inline constexpr int64_t kMaxPrewarmWork = int64_t(1) << 36;

// Fixed costs per sample, in multiply-adds: one layer of a WaveNet beyond its
// products (history, activation pass, residual and head sums; about 15 ns for
// a one-channel layer), one step of a recurrent cell beyond its products
// (about 40 ns for a cell of one unit), and one activated element.
inline constexpr int64_t kLayerWork = 512;
inline constexpr int64_t kCellWork = 1024;
inline constexpr int64_t kActivationWork = 8;

// Sums and products of work that saturate at the int64 maximum instead of
// overflowing; negative values count as 0.
int64_t work_add(int64_t a, int64_t b);
int64_t work_mul(int64_t a, int64_t b);

// Refuses a prewarm of `samples` samples at `work_per_sample` multiply-adds
// each when the product is above kMaxPrewarmWork (std::runtime_error):
//   <what>: a prewarm of <samples> samples at <work> multiply-adds a sample
//   (<total>) is above the limit of 2^36 multiply-adds (a second or two of one core)
void check_prewarm_work(std::string_view what, int64_t samples, int64_t work_per_sample);

}  // namespace vek::common
