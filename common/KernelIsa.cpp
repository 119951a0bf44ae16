// The run-time instruction-set pick of common/KernelIsa.h.
#include "common/KernelIsa.h"

#include <atomic>

#include "common/Simd.h"

namespace Ravlin::kernels {

namespace {

// No forced instruction set.
constexpr int kNotForced = -1;
std::atomic<int> forced{kNotForced};

Isa MachinePick() {
  for (Isa isa : kIsasWidestFirst) {
    if (IsaRunnable(isa)) return isa;
  }
  // Not reached in practice: the list ends with the baseline, which is always runnable.
  return Isa::baseline;
}

}  // namespace

bool CpuRunsIsa(Isa isa) {
  switch (isa) {
    case Isa::avx2: return simd::CpuHasAvx2Fma();
    case Isa::avx512: return simd::CpuHasAvx512();
    default: return true;
  }
}

Isa PickedIsa() {
  // Read on each call, ahead of the cached machine pick, so forcing or clearing still works after
  // that pick is made. Relaxed order suffices because the value publishes no other data.
  const int isa = forced.load(std::memory_order_relaxed);
  if (isa != kNotForced) return static_cast<Isa>(isa);
  static const Isa machine = MachinePick();
  return machine;
}

namespace detail {
bool ForceIsaForTesting(std::optional<Isa> isa) {
  // Refused before the store, so an earlier forced choice stays in effect.
  if (isa && !IsaRunnable(*isa)) return false;
  forced.store(isa ? static_cast<int>(*isa) : kNotForced, std::memory_order_relaxed);
  return true;
}
}  // namespace detail

}  // namespace Ravlin::kernels
