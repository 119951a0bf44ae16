// The one place that decides which vector and fused multiply-add paths a
// translation unit compiles (common/MulAdd.h turns the fused ones into the
// multiply-add helpers that kernels call). Every decision is made from the target this file
// is compiled for, so a source built twice (once for the baseline, once with
// -mavx2 -mfma for run-time dispatch) gets each decision right in each build.
//
//   VEK_FUSED_PACKETS  Eigen's float packet multiply-add (pmadd) is one fused
//                      multiply-add with a single rounding: x86 FMA (Eigen sets
//                      EIGEN_VECTORIZE_FMA for it, and for every AVX-512
//                      build) or Arm NEON with the FMA feature. Otherwise
//                      pmadd is a multiply and an add, rounded twice, and code
//                      that must round once works lane by lane with std::fma.
//   VEK_HARDWARE_FMA   std::fma on a float is one instruction. Otherwise it is
//                      a correctly rounded library call: exact, but slow enough
//                      that a product loop whose summation order is free uses
//                      a plain multiply and add instead.
//   VEK_VECTOR_REGISTERS
//                      vector registers the target has: 32 with AVX-512 and
//                      on 64-bit Arm, 16 otherwise; register-blocked kernels
//                      size their accumulator blocks from it.
//
// Include this before any Eigen header (it includes <Eigen/Core>).
#pragma once

// GCC 12's AVX-512 intrinsic header makes its "undefined" vectors by
// self-initialisation (`__m512 __Y = __Y;`), which -Wmaybe-uninitialized (at
// -O1, -Wuninitialized) reports at every Eigen product and exp that inlines
// one, hundreds of times per build. The intrinsic headers are included first
// here with those two warnings off for their own lines; all other code keeps
// them.
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include <Eigen/Core>

#if defined(EIGEN_VECTORIZE_FMA) || (defined(EIGEN_VECTORIZE_NEON) && defined(__ARM_FEATURE_FMA))
#define VEK_FUSED_PACKETS 1
#else
#define VEK_FUSED_PACKETS 0
#endif

#if defined(__FMA__) || defined(__ARM_FEATURE_FMA) || defined(__aarch64__)
#define VEK_HARDWARE_FMA 1
#else
#define VEK_HARDWARE_FMA 0
#endif

// Forces a helper into its caller, so that a kernel copy keeps it inside
// its own object (and instruction set).
#define VEK_ALWAYS_INLINE inline __attribute__((always_inline))

#if defined(__AVX512F__) || defined(__aarch64__)
#define VEK_VECTOR_REGISTERS 32
#else
#define VEK_VECTOR_REGISTERS 16
#endif

namespace Ravlin::simd {

// The run-time half of the decision, for code compiled again with wider
// target flags beside a baseline build: whether the CPU running this process,
// and its operating system (which must save the wider registers), execute
// that code. Cheap after the first call; never true off x86.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// AVX2 and FMA (-mavx2 -mfma).
inline bool CpuHasAvx2Fma() {
  __builtin_cpu_init();  // also safe from static initialisers that run before libgcc's own
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
// AVX-512 F, DQ, BW and VL besides AVX2 and FMA (x86-64-v4's vector set).
inline bool CpuHasAvx512() {
  return CpuHasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
#else
inline bool CpuHasAvx2Fma() { return false; }
inline bool CpuHasAvx512() { return false; }
#endif

}  // namespace Ravlin::simd
