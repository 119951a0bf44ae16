// One core's single-precision multiply-add peak, measured in the benchmark
// binary itself so that a model's rate can be given as a share of it.
//
// The measure: independent fused multiply-add chains on the widest vectors
// the CPU has, whatever this binary was compiled for (a portable build's
// models run the CPU's widest kernel copy, so their share is stated against
// that copy's peak). Enough chains to cover every FMA pipe's latency, few
// enough to stay in the registers with the two operands:
//   AVX-512: 24 of the 32 zmm registers (two 512-bit pipes of 4 cycles need 8);
//   AVX2+FMA: 12 of the 16 ymm registers (two pipes of 4-5 cycles need 10);
//   NEON: 24 of the 32 q registers (four pipes of 4 cycles need 16);
//   SSE2 without FMA: 12 xmm chains of a multiply and an add, two FLOPs each.
// The best of three passes, timed in thread CPU time, as Google Benchmark
// times its rates, so that a shared machine's preemption lowers neither the
// peak nor the rates it is compared with.
#pragma once

#include <algorithm>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
// GCC's AVX-512 intrinsics make "undefined" vectors by self-initialisation,
// which -Wuninitialized reports at their inlined uses.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace vek_bench {

inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

namespace detail {

// Runs `passes` passes of `iterations` steps of `Chains` independent chains
// acc = acc * m + c on one vector type V of `Lanes` floats, and returns the
// best pass's FLOP/s. `Madd`, `Set` and `Sum` are the vector's operations;
// they are inlined into each caller's target-specific body.
#define VEK_FMA_PEAK_BODY(V, Lanes, Chains, Set, Madd, Sum)                        \
  V acc[Chains];                                                                   \
  for (int j = 0; j < (Chains); ++j) acc[j] = Set(static_cast<float>(j) * 1e-3f); \
  volatile float mv = 0.9999999f, cv = 1e-7f;                                      \
  const V m = Set(mv), c = Set(cv);                                                \
  double best = 0.0;                                                               \
  for (int pass = 0; pass < 3; ++pass) {                                           \
    const double t0 = ThreadSeconds();                                             \
    for (long k = 0; k < iterations; ++k) {                                        \
      _Pragma("GCC unroll 24") for (int j = 0; j < (Chains); ++j) acc[j] = Madd(acc[j], m, c); \
    }                                                                              \
    const double s = ThreadSeconds() - t0;                                         \
    best = std::max(best, static_cast<double>(iterations) * (Chains) * (Lanes) * 2.0 / s); \
  }                                                                                \
  float sum = 0.0f;                                                                \
  for (int j = 0; j < (Chains); ++j) sum += Sum(acc[j]);                           \
  volatile float sink = sum;                                                       \
  (void)sink;                                                                      \
  return best;

#if defined(__x86_64__) || defined(__i386__)
#define VEK_PEAK_SET512(x) _mm512_set1_ps(x)
#define VEK_PEAK_MADD512(a, b, c) _mm512_fmadd_ps(a, b, c)
#define VEK_PEAK_SUM512(v) _mm512_reduce_add_ps(v)
__attribute__((target("avx512f"), noinline)) inline double PeakAvx512(long iterations) {
  VEK_FMA_PEAK_BODY(__m512, 16, 24, VEK_PEAK_SET512, VEK_PEAK_MADD512, VEK_PEAK_SUM512)
}

__attribute__((target("avx2,fma"))) inline float SumAvx(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}
#define VEK_PEAK_SET256(x) _mm256_set1_ps(x)
#define VEK_PEAK_MADD256(a, b, c) _mm256_fmadd_ps(a, b, c)
__attribute__((target("avx2,fma"), noinline)) inline double PeakAvx2(long iterations) {
  VEK_FMA_PEAK_BODY(__m256, 8, 12, VEK_PEAK_SET256, VEK_PEAK_MADD256, SumAvx)
}

inline float SumSse(__m128 v) {
  const __m128 t = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}
#define VEK_PEAK_SET128(x) _mm_set1_ps(x)
#define VEK_PEAK_MADD128(a, b, c) _mm_add_ps(_mm_mul_ps(a, b), c)
__attribute__((noinline)) inline double PeakSse(long iterations) {
  VEK_FMA_PEAK_BODY(__m128, 4, 12, VEK_PEAK_SET128, VEK_PEAK_MADD128, SumSse)
}
#elif defined(__aarch64__)
#define VEK_PEAK_SETNEON(x) vdupq_n_f32(x)
#define VEK_PEAK_MADDNEON(a, b, c) vfmaq_f32(c, a, b)
__attribute__((noinline)) inline double PeakNeon(long iterations) {
  VEK_FMA_PEAK_BODY(float32x4_t, 4, 24, VEK_PEAK_SETNEON, VEK_PEAK_MADDNEON, vaddvq_f32)
}
#else
__attribute__((noinline)) inline double PeakScalar(long iterations) {
  auto set = [](float x) { return x; };
  auto madd = [](float a, float b, float c) { return a * b + c; };
  auto sum = [](float x) { return x; };
  VEK_FMA_PEAK_BODY(float, 1, 24, set, madd, sum)
}
#endif

#undef VEK_FMA_PEAK_BODY

}  // namespace detail

// FLOP/s of the calling core (two per multiply-add) on its widest vectors.
// Takes about a second.
inline double MeasureFmaPeakFlops(long iterations = 20000000) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return detail::PeakAvx512(iterations / 2);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return detail::PeakAvx2(iterations);
  return detail::PeakSse(iterations);
#elif defined(__aarch64__)
  return detail::PeakNeon(iterations);
#else
  return detail::PeakScalar(iterations);
#endif
}

}  // namespace vek_bench
