// Processing allocates nothing, counted at the C allocator: Eigen takes the
// packing buffers of a large matrix product from malloc, which a counting
// operator new does not see. The executable replaces malloc itself, so it
// only runs without the address sanitizer (which owns malloc there).
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "core/wavenet/model.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEK_COUNT_MALLOC 0
#else
#define VEK_COUNT_MALLOC 1
#endif

namespace {
bool counting = false;
size_t mallocs = 0;
}  // namespace

#if VEK_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
  if (counting) ++mallocs;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  if (counting) ++mallocs;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  if (counting) ++mallocs;
  return __libc_realloc(p, n);
}
int posix_memalign(void** p, size_t alignment, size_t n) {
  if (counting) ++mallocs;
  *p = __libc_memalign(alignment, n);
  return *p ? 0 : 12;  // ENOMEM
}
void* aligned_alloc(size_t alignment, size_t n) {
  if (counting) ++mallocs;
  return __libc_memalign(alignment, n);
}
}
#endif

namespace {

using vek::activations::ActivationConfig;
using vek::activations::ActivationType;
using vek::wavenet::GatingMode;

TEST(CoreWaveNetMalloc, WideGatedModelsProcessLongBlocksWithoutMalloc) {
#if !VEK_COUNT_MALLOC
  GTEST_SKIP() << "the address sanitizer owns malloc";
#endif
  for (int channels : {16, 64}) {
    const std::vector<int> dilations = {1, 512};
    vek::wavenet::LayerArrayParams p(
        1, 1, 1, 1, channels, channels, {3, 3}, dilations,
        std::vector<ActivationConfig>(2, ActivationConfig::simple(ActivationType::Tanh)),
        std::vector<GatingMode>(2, GatingMode::GATED), false, 1, 1, {true, 1}, {false, channels, 1},
        std::vector<ActivationConfig>(2, ActivationConfig::simple(ActivationType::Sigmoid)), {}, {}, {}, {}, {}, {}, {},
        {});
    // rechannel; per layer conv (2C rows, 3 taps) + bias, mixin, layer1x1; head; scale
    const size_t count = channels + 2 * (2 * channels * channels * 3 + 2 * channels + 2 * channels +
                                         channels * channels + channels) + channels + 1;
    vek::wavenet::WaveNet model(1, {p}, 1.0f, false, std::nullopt, std::vector<float>(count, 0.01f), nullptr, -1);
    for (int block : {256, 4096}) {
      model.SetMaxBufferSize(block);
      std::vector<float> in(block, 0.1f), out(block);
      const float* ip = in.data();
      float* op = out.data();
      mallocs = 0;
      counting = true;
      model.process(&ip, &op, block);
      counting = false;
      EXPECT_EQ(mallocs, 0u) << channels << " channels, block " << block;
    }
  }
}

}  // namespace
