// What a small core WaveNet file may ask for: block buffers counted as rows
// times the host's block, grouped convolutions counted at their dense size,
// and a configuration that cannot be built told so before its weight count.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dsp.h"
#include "core/get_dsp.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

json Layer(int channels, std::vector<int> dilations) {
  return {{"input_size", 1},   {"condition_size", 1}, {"channels", channels}, {"bottleneck", channels},
          {"head_size", 1},    {"head_bias", false},  {"kernel_size", 3},     {"dilations", dilations},
          {"activation", "Tanh"}};
}

json File(json layer, size_t weights) {
  return {{"version", "0.6.0"},
          {"architecture", "WaveNet"},
          {"config", {{"layers", {std::move(layer)}}, {"head_scale", 1.0}, {"in_channels", 1}}},
          {"weights", vektest::Random(5).Vector(weights, -0.3f, 0.3f)}};
}

// One-channel layers of kernel size 3 (with the default layer 1x1): 1 + 7 per layer + 1 + 1 weights.
json Deep(int layers) { return File(Layer(1, std::vector<int>(size_t(layers), 1)), size_t(1 + 7 * layers + 2)); }

struct Outcome {
  bool built = false;
  std::string message;
};

template <typename F>
Outcome Try(F&& f) {
  try {
    f();
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Rows x block size against the cap, at load (the first size) and at every
// later resize: past it a clear refusal that leaves the model running at its
// old size, never hundreds of megabytes.
TEST(WaveNetLimits, BlockBuffersCountRowsTimesTheBlockSize) {
  struct Case {
    const char* name;
    json file;
    int block;
    bool taken;
  };
  const Case cases[] = {
      // About 45000 rows: 186 M floats (745 MB) at 4096 frames, 93 M at 2048.
      {"6500 one-channel layers at 4096", Deep(6500), 4096, false},
      {"6500 one-channel layers at 2048", Deep(6500), 2048, true},
      {"6500 one-channel layers at the largest block", Deep(6500), vek::kMaxBufferFrames, false},
      // Standard-sized: about 1850 rows.
      {"16 channels, 16 layers at the largest block",
       File(Layer(16, std::vector<int>(16, 2)), 16 + 16 * (16 * 16 * 4 + 48) + 17), vek::kMaxBufferFrames, true},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<vek::DSP> model = vek::get_dsp(c.file, vek::DspLoadOptions{});
    model->SetPrewarmOnReset(false);
    model->Reset(48000, 64);
    const std::vector<float> input = vektest::Random(2).Vector(300, -0.5f, 0.5f);
    const std::vector<float> want = vektest::Stream(*model, input, {64});
    model->Reset(48000, 64);

    const Outcome resize = Try([&] { model->SetMaxBufferSize(c.block); });
    EXPECT_EQ(resize.built, c.taken) << c.name << ": " << resize.message;
    if (!c.taken) {
      EXPECT_NE(resize.message.find("block buffers of"), std::string::npos) << resize.message;
      EXPECT_NE(resize.message.find(std::to_string(c.block) + " frames"), std::string::npos) << resize.message;
      EXPECT_EQ(model->max_buffer_size, 64) << c.name;
      EXPECT_EQ(vektest::Stream(*model, input, {64}), want) << c.name;  // the old buffers, untouched
    } else {
      model->Reset(48000, 64);
      EXPECT_EQ(vektest::Stream(*model, input, {64}), want) << c.name;
    }
    // A load at that size (the holder's first Reset) meets the same limit.
    std::unique_ptr<vek::DSP> loaded = vek::get_dsp(c.file, vek::DspLoadOptions{});
    loaded->SetPrewarmOnReset(false);
    EXPECT_EQ(Try([&] { loaded->Reset(48000, c.block); }).built, c.taken) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
}

// A grouped convolution is stored dense, and its dense size (with its packed
// copies) counts against the weight cap: 4000 channels in 4000 groups is a
// 40 000-weight file whose gated convolution alone would take 128 MB a copy.
TEST(WaveNetLimits, GroupedConvolutionsCountTheirDenseSize) {
  auto grouped = [](int channels) {
    json layer = Layer(channels, {1});
    layer["kernel_size"] = 1;
    layer["gated"] = true;
    layer["groups_input"] = channels;
    layer["layer1x1"] = {{"active", true}, {"groups", channels}};
    const size_t z = 2 * size_t(channels);
    return File(layer, channels + (z + z) + z + 2 * size_t(channels) + channels + 1);
  };
  struct Case {
    int channels;
    bool builds;
  };
  for (const Case& c : {Case{4000, false}, Case{3000, false}, Case{1000, true}, Case{8, true}}) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome load = Try([&] { (void)vek::get_dsp(grouped(c.channels), vek::DspLoadOptions{}); });
    EXPECT_EQ(load.built, c.builds) << c.channels << ": " << load.message;
    if (!c.builds) {
      EXPECT_NE(load.message.find("weight matrices would hold"), std::string::npos) << load.message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.channels;
  }
}

// A configuration that cannot be built is refused with the construction's own
// message and exception type whether its weight list is short or long; a
// valid configuration with a short list keeps "Weight mismatch: ...".
TEST(WaveNetLimits, ConfigurationErrorsComeBeforeTheWeightCount) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"channels 6 in 4 groups", [](json& l) { l["channels"] = l["bottleneck"] = 6; l["groups_input"] = 4; },
       "in_channels (6) must be divisible by numGroups (4)"},
      {"post-head 1x1 FiLM without a head 1x1", [](json& l) { l["head1x1_post_film"] = {{"active", true}}; },
       "Do not use post-head 1x1 FiLM if there is no head 1x1"},
      {"mixin groups", [](json& l) { l["groups_input_mixin"] = 3; }, "in_channels (1) must be divisible by numGroups (3)"},
      {"bottleneck without a layer 1x1",
       [](json& l) {
         l["bottleneck"] = 1;
         l["layer1x1"] = {{"active", false}, {"groups", 1}};
       },
       "When layer1x1.active is false, bottleneck (1) must equal channels (2)"},
      {"a valid configuration", [](json&) {}, "Weight mismatch: provided 3 weights, but the model expects more."},
  };
  // The message and the exception's type.
  auto refusal = [](const json& file) -> std::pair<std::string, std::string> {
    try {
      (void)vek::get_dsp(file, vek::DspLoadOptions{});
    } catch (const std::exception& e) {
      return {e.what(), typeid(e).name()};
    }
    return {"loaded", ""};
  };
  for (const Case& c : cases) {
    json layer = Layer(2, {1, 2});
    c.edit(layer);
    const auto short_list = refusal(File(layer, 3));
    EXPECT_EQ(short_list.first, c.message) << c.name;
    // With a list longer than any layout here the construction itself refuses.
    if (std::string(c.message).rfind("Weight mismatch", 0) != 0) {
      EXPECT_EQ(short_list, refusal(File(layer, 5000))) << c.name;
    }
  }
}

}  // namespace
