// The allocation counter sees every road to the heap, counts frees apart from
// allocations, and counts only the calling thread.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "support/AllocationCounter.h"

namespace {

// Keeps the compiler from folding a matched allocation and free away.
template <typename T>
void Escape(T* p) {
  asm volatile("" : : "r"(p) : "memory");
}

std::unique_ptr<std::vector<int>> kept;  // freed after its count was taken

struct Road {
  const char* name;
  std::function<void()> run;
  size_t allocations;
  size_t frees;
};

TEST(AllocationCounter, CountsEveryAllocatorEntryAndEveryFree) {
  const std::vector<Road> roads = {
      {"malloc/free", [] { void* p = std::malloc(100); Escape(p); std::free(p); }, 1, 1},
      {"calloc/free", [] { void* p = std::calloc(10, 10); Escape(p); std::free(p); }, 1, 1},
      {"free(nullptr)", [] { void* p = nullptr; Escape(&p); std::free(p); }, 0, 0},
      {"realloc from null, grow, free",
       [] {
         void* p = std::realloc(nullptr, 16);
         Escape(p);
         p = std::realloc(p, 1 << 20);
         Escape(p);
         std::free(p);
       },
       2, 2},
      {"posix_memalign",
       [] {
         void* p = nullptr;
         ASSERT_EQ(posix_memalign(&p, 64, 1000), 0);
         Escape(p);
         std::free(p);
       },
       1, 1},
      {"aligned_alloc", [] { void* p = std::aligned_alloc(64, 1024); Escape(p); std::free(p); }, 1, 1},
      {"new/delete", [] { auto* p = new int(3); Escape(p); delete p; }, 1, 1},
      {"new[]/delete[]", [] { auto* p = new float[1000]; Escape(p); delete[] p; }, 1, 1},
      {"std::string", [] { std::string s(200, 'x'); Escape(s.data()); }, 1, 1},
      {"allocation without a free", [] { kept = std::make_unique<std::vector<int>>(8); }, 2, 0},
  };
  for (const Road& road : roads) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime runs the allocation hook for neither aligned form.
    if (std::string(road.name).find("align") != std::string::npos) continue;
#endif
    vektest::AllocationScope scope;
    road.run();
    const vektest::AllocationCounts c = scope.counts();
    EXPECT_EQ(c.allocations, road.allocations) << road.name;
    EXPECT_EQ(c.frees, road.frees) << road.name;
  }
  kept.reset();
}

// The reason the counter sits at the C allocator: a product too large for
// Eigen's stack buffer takes its scratch memory from malloc directly.
TEST(AllocationCounter, SeesEigenProductScratchMemory) {
  Eigen::MatrixXf a = Eigen::MatrixXf::Constant(512, 512, 0.5f), b = a, out(512, 512);
  vektest::AllocationScope scope;
  out.noalias() = a * b;
  EXPECT_GT(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().allocations, scope.counts().frees);
  EXPECT_FLOAT_EQ(out(3, 4), 128.0f);
}

TEST(AllocationCounter, CountsOnlyTheCallingThreadAndNests) {
  vektest::AllocationScope outer;
  std::thread other([] {
    vektest::AllocationScope own;
    for (int i = 0; i < 100; ++i) Escape(std::make_unique<int>(i).get());
    EXPECT_EQ(own.counts().allocations, 100u);
    EXPECT_EQ(own.counts().frees, 100u);
  });
  other.join();
  const size_t afterThread = outer.counts().total();  // the thread's own start-up, made here
  {
    vektest::AllocationScope inner;
    Escape(std::make_unique<int>(1).get());
    EXPECT_EQ(inner.counts().total(), 2u);
  }
  EXPECT_EQ(outer.counts().total(), afterThread + 2);
  EXPECT_LT(afterThread, 100u);
}

}  // namespace
