// Processing allocates nothing, counted at the C allocator: Eigen takes the
// packing buffers of a large matrix product from malloc, which a counting
// operator new does not see.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "core/wavenet/model.h"
#include "support/AllocationCounter.h"

namespace {

using vek::activations::ActivationConfig;
using vek::activations::ActivationType;
using vek::wavenet::GatingMode;

TEST(CoreWaveNetMalloc, WideModelsProcessLongBlocksWithoutMalloc) {
  for (GatingMode mode : {GatingMode::NONE, GatingMode::GATED, GatingMode::BLENDED}) {
    for (int channels : {16, 64}) {
      const std::vector<int> dilations = {1, 512};
      vek::wavenet::LayerArrayParams p(
          1, 1, 1, 1, channels, channels, {3, 3}, dilations,
          std::vector<ActivationConfig>(2, ActivationConfig::simple(ActivationType::Tanh)),
          std::vector<GatingMode>(2, mode), false, 1, 1, {true, 1}, {false, channels, 1},
          std::vector<ActivationConfig>(2, ActivationConfig::simple(ActivationType::Sigmoid)), {}, {}, {}, {}, {}, {},
          {}, {});
      // rechannel; per layer conv (Z rows, 3 taps) + bias, mixin, layer1x1; head; scale
      const size_t z = mode == GatingMode::NONE ? channels : 2 * channels;
      const size_t count = channels + 2 * (z * channels * 3 + z + z + channels * channels + channels) + channels + 1;
      vek::wavenet::WaveNet model(1, {p}, 1.0f, false, std::nullopt, std::vector<float>(count, 0.01f), nullptr, -1);
      for (int block : {256, 4096}) {
        model.SetMaxBufferSize(block);
        std::vector<float> in(block, 0.1f), out(block);
        const float* ip = in.data();
        float* op = out.data();
        vektest::AllocationScope scope;
        model.process(&ip, &op, block);
        EXPECT_EQ(scope.counts().total(), 0u)
            << channels << " channels, block " << block << ", mode " << static_cast<int>(mode);
      }
    }
  }
}

}  // namespace
