// Recurrent models after a NaN, an infinity or an overflowing input: the state
// it leaves never becomes finite again by processing, so Prewarm, a block-size
// change and (for the core's container) a quality change restart it from the
// file's initial state. Afterwards the model must give exactly (bit for bit)
// the output of a model freshly loaded from the same file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/activations.h"
#include "core/dsp.h"
#include "core/get_dsp.h"
#include "frontend/NeuralModelLoader.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

// Weights in [-0.6, 0.6) from a fixed seed, so initial states are not zero.
json Weights(size_t n, uint64_t seed) { return json(vektest::Random(seed).Vector(n, -0.6f, 0.6f)); }

// A core-format stream: per layer 4H (I + H) gate weights, 4H biases, H initial
// hidden and H initial cell values; then H head weights and a bias.
size_t LSTMStream(int layers, int h) { return size_t(4 * h * (1 + h) + 6 * h + (layers - 1) * (8 * h * h + 6 * h) + h + 1); }

json CoreLSTM(int layers, int h, const char* version, uint64_t seed) {
  return {{"version", version},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", h}}},
          {"sample_rate", 8000},
          {"weights", Weights(LSTMStream(layers, h), seed)}};
}

json KerasRecurrent(const char* type, int h, int gates, uint64_t seed) {
  vektest::Random rng(seed);
  json kernel = json::array({rng.Vector(size_t(gates * h), -0.6f, 0.6f)});
  json recurrent = json::array();
  for (int k = 0; k < h; ++k) recurrent.push_back(rng.Vector(size_t(gates * h), -0.6f, 0.6f));
  json bias = std::string(type) == "gru" ? json::array({rng.Vector(size_t(gates * h), -0.2f, 0.2f),
                                                        rng.Vector(size_t(gates * h), -0.2f, 0.2f)})
                                         : json(rng.Vector(size_t(gates * h), -0.2f, 0.2f));
  json head = json::array();
  for (int k = 0; k < h; ++k) head.push_back({rng.Uniform(-0.5f, 0.5f)});
  return {{"in_shape", {nullptr, nullptr, 1}},
          {"layers",
           {{{"type", type}, {"shape", {nullptr, nullptr, h}}, {"weights", {kernel, recurrent, bias}}},
            {{"type", "dense"}, {"shape", {nullptr, nullptr, 1}}, {"weights", {head, {0.05}}}}}}};
}

// An LSTM between two dense layers: the layer library's general road.
json KerasLSTMBetweenDense(uint64_t seed) {
  json file = KerasRecurrent("lstm", 4, 4, seed);
  vektest::Random rng(seed + 1);
  file["layers"].insert(file["layers"].begin(),
                        json{{"type", "dense"},
                             {"shape", {nullptr, nullptr, 2}},
                             {"activation", "tanh"},
                             {"weights", {json::array({rng.Vector(2, -1.0f, 1.0f)}), rng.Vector(2, -0.1f, 0.1f)}}});
  auto& lstm = file["layers"][1]["weights"];
  lstm[0] = json::array({rng.Vector(16, -0.6f, 0.6f), rng.Vector(16, -0.6f, 0.6f)});  // two inputs now
  return file;
}

// A core WaveNet (one array of two layers, channels 2) conditioned on `condition`.
json WaveNetWithCondition(json condition) {
  json layer = {{"input_size", 1},     {"condition_size", 1}, {"channels", 2},  {"bottleneck", 2},
                {"head_size", 1},      {"head_bias", true},   {"kernel_size", 2}, {"dilations", {1, 2}},
                {"activation", "Tanh"}};
  return {{"version", "0.6.0"},
          {"architecture", "WaveNet"},
          {"config", {{"layers", {layer}}, {"head_scale", 0.7}, {"condition_dsp", condition}}},
          {"sample_rate", 8000},
          {"weights", Weights(2 + 2 * (8 + 2 + 2 + 4 + 2) + 2 + 1 + 1, 41)}};
}

json Container(std::vector<json> models, const char* version = "0.6.0") {
  json submodels = json::array();
  for (size_t i = 0; i < models.size(); ++i)
    submodels.push_back({{"max_value", double(i + 1) / double(models.size())}, {"model", models[i]}});
  return {{"version", version}, {"architecture", "SlimmableContainer"}, {"config", {{"submodels", submodels}}},
          {"sample_rate", 8000}, {"weights", json::array()}};
}

using Ravlin::EModelLoadMode;

struct Family {
  const char* name;
  const char* extension;
  json file;
  EModelLoadMode road;  // the family that must run it
  bool isStatic;
  EModelLoadMode lstmLoadMode = EModelLoadMode::Internal;
};

std::vector<Family> Families() {
  const auto internal = EModelLoadMode::Internal, lamina = EModelLoadMode::Lamina, core = EModelLoadMode::VEK;
  return {
      {"engine LSTM, fixed size", ".vek", CoreLSTM(1, 8, "0.5.4", 1), internal, true},
      {"engine LSTM, run-time sized", ".vek", CoreLSTM(2, 5, "0.5.4", 2), internal, false},
      {"core LSTM", ".vek", CoreLSTM(2, 5, "0.6.0", 3), core, false},
      {"Keras LSTM, fixed size", ".json", KerasRecurrent("lstm", 8, 4, 4), internal, true},
      {"Keras LSTM, run-time sized", ".json", KerasRecurrent("lstm", 5, 4, 5), internal, false},
      {"layer library LSTM with its head", ".json", KerasRecurrent("lstm", 5, 4, 6), lamina, false, lamina},
      {"layer library LSTM between dense layers", ".json", KerasLSTMBetweenDense(7), lamina, false},
      {"layer library GRU", ".aidax", KerasRecurrent("gru", 6, 3, 8), lamina, false},
      {"WaveNet on an LSTM", ".vek", WaveNetWithCondition(CoreLSTM(1, 3, "0.6.0", 9)), core, false},
      {"WaveNet on a container of LSTMs", ".vek",
       WaveNetWithCondition(Container({CoreLSTM(1, 2, "0.6.0", 10), CoreLSTM(1, 3, "0.6.0", 11)})), core, false},
      {"composite of LSTMs", ".vek",
       Container({CoreLSTM(1, 3, "0.6.0", 12), CoreLSTM(2, 5, "0.5.4", 13), CoreLSTM(1, 4, "0.6.0", 14)}), core,
       false},
  };
}

std::unique_ptr<Ravlin::NeuralModel> Load(const Family& f, int maxBlock) {
  Ravlin::NeuralModelLoader loader;
  loader.lstmLoadMode = f.lstmLoadMode;
  loader.maxAudioBufferSize = maxBlock;
  std::istringstream stream(f.file.dump());
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromStream(stream, f.extension, true));
  EXPECT_TRUE(model) << f.name;
  return model;
}

// The input in blocks of 64 (the last one shorter).
std::vector<float> Feed(Ravlin::NeuralModel& model, const std::vector<float>& input) {
  std::vector<float> in(input), out(input.size());
  for (size_t pos = 0; pos < in.size(); pos += 64) {
    const size_t n = std::min<size_t>(64, in.size() - pos);
    model.Process(in.data() + pos, out.data() + pos, n);
  }
  return out;
}

bool AllFinite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

using vektest::SameBits;

const float kPoisons[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f};

TEST(Recovery, EveryRecurrentModelComesBackAfterANonFiniteInput) {
  const std::vector<float> signal = vektest::Random(99).Vector(300, -0.8f, 0.8f);
  struct Action {
    const char* name;
    int freshBlock;  // the block size a fresh model is loaded with for the comparison
    std::function<void(Ravlin::NeuralModel&)> apply;
  };
  const Action actions[] = {
      {"Prewarm", 128, [](Ravlin::NeuralModel& m) { m.Prewarm(); }},
      {"block-size change", 256, [](Ravlin::NeuralModel& m) { m.SetMaxAudioBufferSize(256); }},
  };
  for (const Family& f : Families()) {
    auto fresh128 = Load(f, 128);
    auto fresh256 = Load(f, 256);
    ASSERT_TRUE(fresh128 && fresh256) << f.name;
    EXPECT_EQ(fresh128->GetLoadMode(), f.road) << f.name;
    EXPECT_EQ(fresh128->IsStatic(), f.isStatic) << f.name;
    const std::vector<float> expected128 = Feed(*fresh128, signal), expected256 = Feed(*fresh256, signal);
    ASSERT_TRUE(AllFinite(expected128)) << f.name;
    for (const Action& action : actions) {
      for (float poison : kPoisons) {
        auto model = Load(f, 128);
        std::vector<float> burst(signal.begin(), signal.begin() + 64);
        burst[10] = poison;
        Feed(*model, burst);
        // Without a restart a NaN stays for ever; an infinity or 1e30 poisons
        // the models whose activations overflow on it, and the others keep a
        // finite state, which nothing restarts.
        const bool poisoned = !AllFinite(Feed(*model, signal));
        if (std::isnan(poison)) {
          EXPECT_TRUE(poisoned) << f.name;
        }
        action.apply(*model);
        const std::vector<float> recovered = Feed(*model, signal);
        if (poisoned) {
          EXPECT_TRUE(SameBits(recovered, action.freshBlock == 128 ? expected128 : expected256))
              << f.name << ", " << action.name << " after " << poison << ": first output " << recovered[0]
              << ", fresh " << expected128[0];
        } else {
          EXPECT_TRUE(AllFinite(recovered)) << f.name << ", " << action.name << " after " << poison;
        }
      }
    }
  }
}

// The core's own container (as a host that calls vek::get_dsp gets it): a
// quality change resets the sub-model it makes active, which restarts a state
// poisoned while that sub-model last ran.
TEST(Recovery, TheCoreContainerRestartsASubModelItMakesActive) {
  // As the front end runs the core (and as the first test leaves the process).
  vek::activations::Activation::enable_fast_tanh();
  const json file = Container({CoreLSTM(1, 3, "0.6.0", 20), CoreLSTM(2, 4, "0.6.0", 21)});
  auto load = [&] {
    std::unique_ptr<vek::DSP> dsp = vek::get_dsp(file, vek::DspLoadOptions{});
    dsp->Reset(48000.0, 64);
    return dsp;
  };
  auto run = [](vek::DSP& dsp, std::vector<float> input) {
    std::vector<float> out(input.size());
    for (size_t pos = 0; pos < input.size(); pos += 64) {
      const float* in[1] = {input.data() + pos};
      float* o[1] = {out.data() + pos};
      dsp.process(in, o, int(std::min<size_t>(64, input.size() - pos)));
    }
    return out;
  };
  const std::vector<float> signal = vektest::Random(5).Vector(256, -0.8f, 0.8f);
  auto fresh = load();
  const std::vector<float> expected = run(*fresh, signal);
  ASSERT_TRUE(AllFinite(expected));
  for (float poison : kPoisons) {
    auto dsp = load();
    std::vector<float> burst(64, 0.1f);
    burst[3] = poison;
    run(*dsp, burst);
    if (AllFinite(run(*dsp, signal))) continue;  // a state that stayed finite carries on
    auto* slimmable = dynamic_cast<vek::SlimmableModel*>(dsp.get());
    ASSERT_NE(slimmable, nullptr);
    slimmable->SetSlimmableSize(0.2);  // the small sub-model
    slimmable->SetSlimmableSize(1.0);  // back to the poisoned one, reset on the way
    EXPECT_TRUE(SameBits(run(*dsp, signal), expected)) << poison;

    // A Reset restarts it as well.
    run(*dsp, burst);
    EXPECT_FALSE(AllFinite(run(*dsp, signal)));
    dsp->Reset(48000.0, 64);
    EXPECT_TRUE(SameBits(run(*dsp, signal), expected)) << poison << ", Reset";
  }
}

}  // namespace
