#include "support/AllocationCounter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEK_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VEK_SANITIZER_OWNS_MALLOC 1
#endif
#endif
#ifndef VEK_SANITIZER_OWNS_MALLOC
#define VEK_SANITIZER_OWNS_MALLOC 0
#endif

namespace {

// Plain zero-initialised thread-locals in the executable's static TLS block:
// reading them never calls into the allocator (no lazy TLS set-up), which
// matters because the allocator itself updates them.
__attribute__((tls_model("initial-exec"))) thread_local size_t t_allocations = 0;
__attribute__((tls_model("initial-exec"))) thread_local size_t t_frees = 0;

inline void CountAllocation() { ++t_allocations; }
inline void CountFree(const volatile void* p) {
  if (p) ++t_frees;
}

}  // namespace

namespace vektest {

AllocationCounts ThreadAllocationCounts() { return {t_allocations, t_frees}; }

}  // namespace vektest

#if VEK_SANITIZER_OWNS_MALLOC

// The sanitizer runtime calls these on every allocation and free of its
// allocator, operator new and delete included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void MallocHook(const volatile void*, size_t) { CountAllocation(); }
void FreeHook(const volatile void* p) { CountFree(p); }

__attribute__((constructor)) void InstallHooks() { __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook); }
}  // namespace

#else

// glibc supports replacing its allocator by defining these functions in the
// program; its own implementations stay reachable under their __libc_ names.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  CountAllocation();
  return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
  CountAllocation();
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
  // realloc(p, 0) frees p; otherwise a move may take new memory and free p.
  if (!p || n != 0) CountAllocation();
  CountFree(p);
  return __libc_realloc(p, n);
}

void free(void* p) {
  CountFree(p);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t n) {
  CountAllocation();
  return __libc_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
  CountAllocation();
  return __libc_memalign(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  CountAllocation();
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) {
  CountAllocation();
  return __libc_valloc(n);
}

void* pvalloc(size_t n) {
  CountAllocation();
  return __libc_pvalloc(n);
}
}  // extern "C"

#endif
