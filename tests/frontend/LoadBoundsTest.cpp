// Files whose every size is legal but whose header or load would be absurd:
// each is a clear refusal naming the cause, and the real values next to them
// still load.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/NeuralModelLoader.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

json Values(size_t n, float v = 0.01f) { return json(std::vector<float>(n, v)); }

// A Keras-style LSTM stack of hidden size h (one "lstm" layer, one "dense").
json KerasLSTM(int h) {
  json recurrent = json::array();
  for (int k = 0; k < h; ++k) recurrent.push_back(Values(size_t(4 * h)));
  return {{"in_shape", {nullptr, nullptr, 1}},
          {"layers",
           {{{"type", "lstm"}, {"shape", {nullptr, nullptr, h}}, {"weights", {Values(size_t(4 * h)), recurrent, Values(size_t(4 * h))}}},
            {{"type", "dense"}, {"shape", {nullptr, 1}}, {"weights", {Values(size_t(h)), {0.0}}}}}}};
}

// A dense layer with an activation: the layer library.
json KerasDense() {
  return {{"in_shape", {nullptr, nullptr, 1}},
          {"layers", {{{"type", "dense"}, {"shape", {nullptr, 1}}, {"activation", "tanh"}, {"weights", {{{0.5}}, {0.0}}}}}}};
}

struct Loaded {
  std::unique_ptr<Ravlin::NeuralModel> model;
  std::string error;
};

Loaded Load(const json& doc, const char* extension) {
  Ravlin::NeuralModelLoader loader;
  Loaded r;
  try {
    std::istringstream stream(doc.dump());
    r.model.reset(loader.CreateFromStream(stream, extension, true));
    if (!r.model) r.error = "(no model)";
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

// Header values beyond the float range are refused as the core header refuses
// them, on each Keras-style road: the engine's fixed-size and run-time-sized
// LSTMs and the layer library.
TEST(KerasHeader, ValuesBeyondTheFloatRangeAreRefused) {
  const std::pair<const char*, json> files[] = {
      {"fixed-size LSTM", KerasLSTM(8)}, {"run-time-sized LSTM", KerasLSTM(5)}, {"layer library", KerasDense()}};
  for (const auto& [road, base] : files) {
    for (const char* key : {"samplerate", "in_gain", "out_gain"}) {
      for (double value : {1e300, -1e300, 3.5e38}) {
        json doc = base;
        doc[key] = value;
        const Loaded r = Load(doc, ".json");
        EXPECT_FALSE(r.model) << road << " " << key << " " << value;
        EXPECT_EQ(r.error, std::string("Keras-style model: \"") + key +
                               "\" is out of the single-precision range: " + json(value).dump())
            << road;
      }
    }
    // In range, the values are read as before.
    json doc = base;
    doc["samplerate"] = 96000.0;
    doc["in_gain"] = 3.0e38;
    doc["out_gain"] = -6.5;
    const Loaded r = Load(doc, ".json");
    ASSERT_TRUE(r.model) << road << ": " << r.error;
    EXPECT_EQ(r.model->GetSampleRate(), 96000.0f);
    EXPECT_EQ(r.model->GetRecommendedInputDBAdjustment(), 12.0f - 3.0e38f);
    EXPECT_EQ(r.model->GetRecommendedOutputDBAdjustment(), -6.5f);
  }
}

}  // namespace

namespace {

// A core WaveNet of `layers` one-channel layers of kernel 2 and one dilation.
json WaveNet(int layers, int dilation, const char* version = "0.6.0") {
  json layer = {{"input_size", 1},       {"condition_size", 1}, {"channels", 1},       {"bottleneck", 1},
                {"head_size", 1},        {"head_bias", false},  {"kernel_size", 2},    {"dilations", std::vector<int>(size_t(layers), dilation)},
                {"activation", "Tanh"},  {"gated", false}};
  return {{"version", version},
          {"architecture", "WaveNet"},
          {"config", {{"layers", {layer}}, {"head_scale", 1.0}}},
          {"weights", Values(size_t(1 + 6 * layers + 1 + 1))}};
}

json LSTM(int layers, int h, double rate, const char* version = "0.6.0") {
  return {{"version", version},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", h}}},
          {"sample_rate", rate},
          {"weights", Values(size_t(4 * h * (1 + h) + 6 * h + (layers - 1) * (8 * h * h + 6 * h) + h + 1))}};
}

json WithCondition(json wavenet, json condition) {
  wavenet["config"]["condition_dsp"] = condition;
  wavenet["sample_rate"] = condition["sample_rate"];
  return wavenet;
}

json Container(std::vector<json> models) {
  json submodels = json::array();
  for (size_t i = 0; i < models.size(); ++i)
    submodels.push_back({{"max_value", double(i + 1) / double(models.size())}, {"model", models[i]}});
  return {{"version", "0.6.0"}, {"architecture", "SlimmableContainer"}, {"config", {{"submodels", submodels}}},
          {"sample_rate", models.front()["sample_rate"]}, {"weights", json::array()}};
}

// A dense layer from the sample to `width`, then `layers` activation layers.
json KerasActivations(int width, int layers) {
  json list = {{{"type", "dense"}, {"shape", {nullptr, nullptr, width}}, {"weights", {json::array({Values(size_t(width))}), Values(size_t(width))}}}};
  for (int i = 0; i < layers; ++i) list.push_back({{"type", "activation"}, {"shape", {nullptr, nullptr, width}}, {"activation", "tanh"}, {"weights", json::array()}});
  list.push_back({{"type", "dense"}, {"shape", {nullptr, nullptr, 1}}, {"weights", {json(std::vector<json>(size_t(width), json::array({0.01}))), {0.0}}}});
  return {{"in_shape", {nullptr, nullptr, 1}}, {"layers", list}};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSecondsPerLoad = 10.0;
#else
constexpr double kSecondsPerLoad = 2.0;  // on a busy machine; the refusals take milliseconds
#endif

// Files within every size cap whose prewarm would run for seconds to minutes
// (samples x the work of a sample), beside the real shapes next to them, which
// load as before.
TEST(LoadWork, APrewarmOfMoreThanAboutASecondIsRefused) {
  struct Case {
    const char* name;
    json file;
    const char* extension;
    const char* refusal;  // how the message starts, or null for a file that loads
  };
  const Case cases[] = {
      // 2000 one-channel layers, 2 million prewarm samples: 47 s before.
      {"core WaveNet of 2000 layers", WaveNet(2000, 1000), ".vek", "WaveNet: a prewarm of "},
      {"slimmable WaveNet of 2000 layers",
       [] {
         json f = WaveNet(2000, 1000);
         f["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {1}}}}};
         return f;
       }(),
       ".vek", "WaveNet: a prewarm of "},
      {"core WaveNet of 20 layers, look-back 10^4 each", WaveNet(20, 10000), ".vek", nullptr},
      // Hidden size 200 at a rate under the 10 MHz cap: 26 s before.
      {"core LSTM 200 at 9999999 Hz", LSTM(1, 200, 9999999), ".vek", "LSTM at \"sample_rate\" 9999999: a prewarm of 4999999 samples "},
      {"core LSTM 200 at 48 kHz", LSTM(1, 200, 48000), ".vek", nullptr},
      // Each part alone is within the bound, the condition model's work on
      // every sample of the WaveNet's prewarm is not.
      {"WaveNet of 300 layers on an LSTM 128 at 768 kHz", WithCondition(WaveNet(300, 1), LSTM(1, 128, 768000)), ".vek",
       "WaveNet: a prewarm of "},
      {"WaveNet of 300 layers on a container with an LSTM 128 at 768 kHz",
       WithCondition(WaveNet(300, 1), Container({LSTM(1, 4, 768000), LSTM(1, 128, 768000)})), ".vek",
       "WaveNet: a prewarm of "},
      {"WaveNet of 300 layers on an LSTM 128 at 48 kHz", WithCondition(WaveNet(300, 1), LSTM(1, 128, 48000)), ".vek",
       nullptr},
      // Ten sub-models, each about an eighth of the bound; the composite
      // prewarms them all.
      {"composite of ten LSTMs 8 at 9999999 Hz", Container(std::vector<json>(10, LSTM(1, 8, 9999999))), ".vek",
       "\"SlimmableContainer\": the prewarms of its 10 sub-models add up to "},
      {"composite of three LSTMs 8 at 1 MHz", Container(std::vector<json>(3, LSTM(1, 8, 1e6))), ".vek", nullptr},
      // The engine's own LSTM prewarms 2048 samples, through every layer: 3.4 s before.
      {"engine LSTM of 20000 layers of one unit", LSTM(20000, 1, 48000, "0.5.4"), ".vek",
       "LSTM model of 20000 layers of hidden size 1: a prewarm of 2048 samples "},
      {"engine LSTM of 2 layers of 64", LSTM(2, 64, 48000, "0.5.4"), ".vek", nullptr},
      {"layer library, 2000 activations of 4096 elements", KerasActivations(4096, 2000), ".json",
       "Keras-style model of 2002 layers: a prewarm of 2048 samples "},
      {"layer library, 20 activations of 64 elements", KerasActivations(64, 20), ".json", nullptr},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    Loaded r = Load(c.file, c.extension);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, kSecondsPerLoad * vektest::TimeScale()) << c.name;
    if (c.refusal) {
      EXPECT_FALSE(r.model) << c.name;
      EXPECT_EQ(r.error.rfind(c.refusal, 0), 0u) << c.name << ": " << r.error;
      EXPECT_NE(r.error.find("above the limit of 2^36 multiply-adds (a second or two of one core)"), std::string::npos)
          << c.name << ": " << r.error;
    } else {
      ASSERT_TRUE(r.model) << c.name << ": " << r.error;
      std::vector<float> in(64, 0.25f), out(64, 0.0f);
      r.model->Process(in.data(), out.data(), in.size());
      for (float y : out) EXPECT_TRUE(std::isfinite(y)) << c.name;
    }
  }
}

}  // namespace
