// The instruction sets that kernel sources are compiled for, and the one
// run-time decision among them.
//
// A kernel source (common/WaveNetKernelsIsa.cpp, the recurrent steps, ...) is
// compiled once for the build's baseline target and, in a portable x86-64
// build, once more for AVX2+FMA and for AVX-512, each copy in its own
// namespace (native, avx2, avx512 below Ravlin::kernels) with one global
// symbol: its family's table, CopyTable<Table>(). Which copies the build
// carries is written by CMake into common/IsaConfig.h. The process picks one
// instruction set, once: the widest the build carries and the CPU runs; every
// family takes its copy for it (PickedTable), when a model is built, not per
// sample. Tests can force any instruction set the CPU runs.
//
// A family: its table type T, declared with VEK_DECLARE_COPY_TABLE(T) at
// global scope in the family's header; its kernel source defines, in
// namespace Ravlin::kernels::VEK_KERNEL_ISA (common/KernelCopySource.h),
//   template <> const T& CopyTable<T>() { static const T table{...}; return table; }
// and the build lists the source with vek_kernel_copies (CMakeLists.txt).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/IsaConfig.h"

namespace Ravlin::kernels {

// The copies a kernel source can have. On aarch64 (and any target but
// x86-64) only the baseline, which there includes NEON.
enum class Isa : std::uint8_t {
  baseline,  // the build's target (-march=native, or the architecture's baseline): copy `native`
  avx2,      // x86-64 AVX2 and FMA (-mavx2 -mfma): copy `avx2`
  avx512,    // x86-64 AVX-512 F, DQ, BW and VL with AVX2 and FMA: copy `avx512`
};

inline constexpr std::size_t kIsaCount = 3;
inline constexpr std::array<Isa, kIsaCount> kIsasWidestFirst = {Isa::avx512, Isa::avx2, Isa::baseline};

constexpr std::size_t IsaIndex(Isa isa) { return static_cast<std::size_t>(isa); }

// The name of the copy for `isa`: its namespace, and the name its table
// carries ("native" for the baseline).
constexpr const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
    default: return "native";
  }
}

// Whether this build carries a copy for `isa` (always for the baseline).
constexpr bool IsaBuilt(Isa isa) {
  switch (isa) {
    case Isa::avx2: return VEK_ISA_COPY_AVX2 != 0;
    case Isa::avx512: return VEK_ISA_COPY_AVX512 != 0;
    default: return true;
  }
}

// Whether the CPU running this process, and its operating system (which must
// save the wider registers), execute the copy for `isa`. True for the
// baseline; cheap after the first call.
bool CpuRunsIsa(Isa isa);

// Whether this process may run the copy for `isa`: built and run by the CPU.
inline bool IsaRunnable(Isa isa) { return IsaBuilt(isa) && CpuRunsIsa(isa); }

// The instruction set whose copies everything built from now on takes: the
// widest runnable one, decided on the first call, or the one a test forced.
Isa PickedIsa();

namespace detail {
// Tests and benchmarks only: makes PickedIsa return `isa` (nullopt: the
// machine's pick again) for everything built from then on; false, changing
// nothing, when the copy for `isa` is not runnable here. Call it between
// loads, not while another thread loads a model.
bool ForceIsaForTesting(std::optional<Isa> isa);
}  // namespace detail

// The table of each copy: defined by the copy's kernel source, declared for
// a family's table type by VEK_DECLARE_COPY_TABLE. Only a runnable copy's
// table may be called: a copy's code may run only on a CPU with its
// instructions.
namespace native {
template <typename Table>
const Table& CopyTable();
}
namespace avx2 {
template <typename Table>
const Table& CopyTable();
}
namespace avx512 {
template <typename Table>
const Table& CopyTable();
}

#define VEK_ISA_SELECT_0(built, absent) absent
#define VEK_ISA_SELECT_1(built, absent) built
#define VEK_ISA_SELECT_(flag, built, absent) VEK_ISA_SELECT_##flag(built, absent)
#define VEK_ISA_SELECT(flag, built, absent) VEK_ISA_SELECT_(flag, built, absent)

// The family's tables indexed by instruction set (IsaIndex); null where the
// build carries no copy.
template <typename Table>
inline constexpr std::array<const Table& (*)(), kIsaCount> kCopyTables = {
    &native::CopyTable<Table>,
    VEK_ISA_SELECT(VEK_ISA_COPY_AVX2, &avx2::CopyTable<Table>, nullptr),
    VEK_ISA_SELECT(VEK_ISA_COPY_AVX512, &avx512::CopyTable<Table>, nullptr),
};

// The family's table for `isa`, which must be runnable.
template <typename Table>
const Table& CopyTableFor(Isa isa) {
  return kCopyTables<Table>[IsaIndex(isa)]();
}

// The family's table for the picked instruction set.
template <typename Table>
const Table& PickedTable() {
  return CopyTableFor<Table>(PickedIsa());
}

}  // namespace Ravlin::kernels

// Declares the CopyTable of every copy for the family table type T (a fully
// qualified name), at global scope in the family's header.
#define VEK_DECLARE_COPY_TABLE(T)                       \
  namespace Ravlin::kernels::native {                   \
  template <>                                           \
  const T& CopyTable<T>();                              \
  }                                                     \
  namespace Ravlin::kernels::avx2 {                     \
  template <>                                           \
  const T& CopyTable<T>();                              \
  }                                                     \
  namespace Ravlin::kernels::avx512 {                   \
  template <>                                           \
  const T& CopyTable<T>();                              \
  }
