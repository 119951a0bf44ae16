// The core's fixed 23-layer WaveNet layout (the fast model's shape) as a file
// spells it with the fewest keys; the tests and the benchmarks build their A2
// files from it. Header only: the benchmarks include it without the test
// support library.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/wavenet/a2_fast.h"

namespace vektest {

// With the bottleneck equal to the channel count the "WaveNet" entry takes the
// fast model; without the key the shape test declines and the general WaveNet
// reads the same configuration and weights.
enum class A2Bottleneck { Given, Omitted };

// The "config" value: one array of 23 LeakyReLU layers (slope 0.01), a 1x1 on
// every layer, a 16-tap head with bias, head scale 1.
inline nlohmann::json A2Config(int channels, A2Bottleneck bottleneck = A2Bottleneck::Given) {
  using nlohmann::json;
  json layer = {{"input_size", 1},
                {"condition_size", 1},
                {"channels", channels},
                {"kernel_sizes", vek::wavenet::a2_fast::kKernelSizes},
                {"dilations", vek::wavenet::a2_fast::kDilations},
                {"activation", json::array()},
                {"layer1x1", {{"active", true}, {"groups", 1}}},
                {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
  if (bottleneck == A2Bottleneck::Given) layer["bottleneck"] = channels;
  for (int i = 0; i < 23; ++i) layer["activation"].push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
  return {{"layers", {layer}}, {"head_scale", 1.0}};
}

// Length of the layout's weight list, the head scale last.
inline size_t A2WeightCount(int channels) {
  const size_t c = static_cast<size_t>(channels);
  return 179 * c * c + 86 * c + 2;
}

}  // namespace vektest
