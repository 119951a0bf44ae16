// Files whose every size is legal but whose header or load would be absurd:
// each is a clear refusal naming the cause, and the real values next to them
// still load.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/NeuralModelLoader.h"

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
