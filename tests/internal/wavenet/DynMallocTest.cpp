// The run-time-sized WaveNet allocates nothing in Process and Prewarm at any
// size, counted at the C allocator: Eigen takes the scratch of a large matrix
// product from malloc, which a counting operator new never sees.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "internal/wavenet/InternalWaveNetModelDyn.h"
#include "support/AllocationCounter.h"

namespace {

using nlohmann::json;

json Array(size_t input, size_t channels, size_t head, std::vector<size_t> dilations, bool headBias) {
  return {{"input_size", input}, {"condition_size", 1}, {"head_size", head},       {"channels", channels},
          {"kernel_size", 3},    {"dilations", dilations}, {"head_bias", headBias}};
}

size_t Count(const json& array) {
  const size_t in = array["input_size"], ch = array["channels"], head = array["head_size"];
  const size_t layers = array["dilations"].size();
  return ch * in + layers * (3 * ch * ch + ch + ch + ch * ch + ch) + head * ch +
         (array["head_bias"].get<bool>() ? head : 0);
}

TEST(WaveNetDynMalloc, WideModelsProcessAndPrewarmWithoutMalloc) {
  // 256 channels in two arrays (the second array's rechannel is a 256 x 256
  // product); 1024 channels in one layer.
  const std::vector<json> layouts = {
      json::array({Array(1, 256, 256, {1, 64}, false), Array(256, 256, 1, {2}, true)}),
      json::array({Array(1, 1024, 1, {4}, true)})};
  for (const json& layers : layouts) {
    size_t count = 1;
    for (const json& a : layers) count += Count(a);
    std::vector<float> weights(count);
    for (size_t i = 0; i < count; ++i) weights[i] = 0.02f * static_cast<float>(static_cast<int>(i % 7) - 3);
    const json doc = {{"version", "0.5.0"}, {"architecture", "WaveNet"}, {"config", {{"layers", layers}}},
                      {"weights", weights}};
    Ravlin::InternalWaveNetModelDyn model;
    ASSERT_TRUE(model.CreateModelFromVEKJson(doc));
    std::vector<float> in(4096, 0.1f), out(4096);
    vektest::AllocationScope scope;
    model.Prewarm();
    for (size_t block : {1, 64, 65, 4096}) model.Process(in.data(), out.data(), block);
    EXPECT_EQ(scope.counts().total(), 0u) << layers[0]["channels"] << " channels";
    EXPECT_TRUE(std::isfinite(out[4095]));
  }
}

}  // namespace
