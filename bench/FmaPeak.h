// One core's single-precision multiply-add peak, measured in the benchmark
// binary itself so that a model's rate can be given as a share of it.
//
// The measure: 96 independent single-precision multiply-add chains
// (enough to hide the latency on current x86-64 and Arm cores), here as SIMD
// packets with explicit fused multiply-adds since the project builds with
// -ffp-contract=off; the best of three passes. Passes are timed in thread CPU
// time, as Google Benchmark times its rates, so that a shared machine's
// preemption lowers neither the peak nor the rates it is compared with.
#pragma once

#include <algorithm>
#include <time.h>

#include "common/Simd.h"

// Eigen's packets carry alignment attributes that template arguments drop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace vek_bench {

inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// FLOP/s of the calling core (two per multiply-add). Takes about a second.
inline double MeasureFmaPeakFlops(long iterations = 20000000) {
  using P = Eigen::internal::packet_traits<float>::type;
  constexpr int kPackets = 96 / Eigen::internal::unpacket_traits<P>::size;
  P acc[kPackets];
  for (int j = 0; j < kPackets; ++j) acc[j] = Eigen::internal::pset1<P>(static_cast<float>(j) * 1e-3f);
  volatile float mv = 0.9999999f, cv = 1e-7f;
  const float mf = mv, cf = cv;
  const P m = Eigen::internal::pset1<P>(mf), c = Eigen::internal::pset1<P>(cf);
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    const double t0 = ThreadSeconds();
    for (long k = 0; k < iterations; ++k) {
      _Pragma("GCC unroll 96")
      for (int j = 0; j < kPackets; ++j) acc[j] = Eigen::internal::pmadd(acc[j], m, c);
    }
    const double s = ThreadSeconds() - t0;
    best = std::max(best, static_cast<double>(iterations) * 96 * 2.0 / s);
  }
  float sum = 0.0f;
  for (const P& v : acc) sum += Eigen::internal::predux(v);
  volatile float sink = sum;
  (void)sink;
  return best;
}

}  // namespace vek_bench

#pragma GCC diagnostic pop
