// Picking among the copies of a kernel source compiled once per instruction
// set. A portable x86-64 build compiles such a source (WaveNetKernelsIsa.cpp,
// the recurrent steps) for the baseline and again for AVX2+FMA and AVX-512,
// each copy in its own namespace with one table; every family follows the
// WaveNet kernel table's pick, so one decision (and one switch for tests,
// UseKernelTableForTesting) covers them all.
#pragma once

#include <cstring>
#include <initializer_list>

#include "common/WaveNetKernelTable.h"

namespace Ravlin::kernels {

// Whether this build carries copies for wider instruction sets beside the
// baseline one: an x86 target below AVX2 (a native build on such a CPU has
// no wider copies, and then the baseline one is the only pick).
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__AVX2__)
#define VEK_KERNEL_COPIES 1
#else
#define VEK_KERNEL_COPIES 0
#endif

// One copy of a kernel source: the instruction set it was compiled for and
// the function that returns its table. Only the picked copy's function is
// called: a copy's code may run only on a CPU with its instructions.
template <typename Table>
struct KernelCopy {
  const char* isa;
  const Table& (*table)();
};

// The table of the copy among `copies` (the baseline, "native", last) for
// the instruction set of the WaveNet table that models take now; the
// baseline where none is for it. Called when a model is built, not per
// sample.
template <typename Table>
const Table& PickKernelCopy(std::initializer_list<KernelCopy<Table>> copies) {
  const char* isa = detail::KernelTableForThisMachine().name;
  for (const KernelCopy<Table>& copy : copies) {
    if (std::strcmp(copy.isa, isa) == 0) return copy.table();
  }
  return (copies.end() - 1)->table();
}

}  // namespace Ravlin::kernels

// The copies a picking unit links: its build defines VEK_KERNELS_AVX2 and
// VEK_KERNELS_AVX512 for the copies the build carries.
#if VEK_KERNELS_AVX2
#define VEK_WITH_AVX2_COPY(...) __VA_ARGS__
#else
#define VEK_WITH_AVX2_COPY(...)
#endif
#if VEK_KERNELS_AVX512
#define VEK_WITH_AVX512_COPY(...) __VA_ARGS__
#else
#define VEK_WITH_AVX512_COPY(...)
#endif

// Declares `const Table& fn();` of every copy this unit links, each in its
// namespace (native, avx2, avx512) below the current one.
#define VEK_DECLARE_KERNEL_COPIES(Table, fn)                       \
  namespace native {                                                \
  const Table& fn();                                                \
  }                                                                 \
  VEK_WITH_AVX2_COPY(namespace avx2 { const Table& fn(); })         \
  VEK_WITH_AVX512_COPY(namespace avx512 { const Table& fn(); })

// The table of the copy that follows the WaveNet kernels' pick
// (PickKernelCopy), among the copies declared by VEK_DECLARE_KERNEL_COPIES.
#define VEK_PICK_KERNEL_COPY(Table, fn)                                        \
  ::Ravlin::kernels::PickKernelCopy<Table>({VEK_WITH_AVX512_COPY({"avx512", &avx512::fn}, ) \
                                            VEK_WITH_AVX2_COPY({"avx2", &avx2::fn}, )       \
                                            {"native", &native::fn}})
