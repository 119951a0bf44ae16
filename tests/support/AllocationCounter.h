// Counts the heap allocations and frees of the calling thread, at the C
// allocator: malloc, calloc, realloc, free and the aligned forms, and so every
// operator new and delete as well (they call malloc and free). Eigen takes the
// scratch memory of a large product from malloc, which a counting operator
// new would never see.
//
// Every test executable links the counter. In a plain build it replaces the
// C allocation functions and forwards them to glibc's own; under AddressSanitizer
// or ThreadSanitizer, whose runtimes own malloc, it installs the sanitizer's
// allocation hooks instead. Either way the count is per thread, so a control
// thread that loads or frees a model does not show in the audio thread's count.
// (ThreadSanitizer's runtime runs no hook for posix_memalign and aligned_alloc;
// Eigen and the library take their memory through malloc and operator new.)
#pragma once

#include <cstddef>

namespace vektest {

struct AllocationCounts {
  size_t allocations = 0;  // malloc, calloc, realloc, aligned forms, operator new
  size_t frees = 0;        // free of a non-null pointer, operator delete

  size_t total() const { return allocations + frees; }
};

// Counts of the calling thread since the thread started.
AllocationCounts ThreadAllocationCounts();

// Counts the calling thread's allocations and frees between its construction
// and each call of counts(). Scopes nest; each belongs to the thread that made it.
class AllocationScope {
public:
  AllocationScope() : start_(ThreadAllocationCounts()) {}
  AllocationCounts counts() const {
    const AllocationCounts now = ThreadAllocationCounts();
    return {now.allocations - start_.allocations, now.frees - start_.frees};
  }

private:
  AllocationCounts start_;
};

}  // namespace vektest
