// Quality changes from a control thread while an audio thread processes,
// through the model interface, and two hosts loading and processing models
// on two threads at once. Built and run under ThreadSanitizer too
// (scripts/test.sh --tsan). After the changes settle, the output must equal
// the chosen sub-model or width loaded on its own.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/NeuralModelLoader.h"
#include "support/ConcurrencySupport.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kBlock = 64;

std::unique_ptr<Ravlin::NeuralModel> Load(const json& doc, Ravlin::NeuralModelLoader& loader,
                                          const std::string& extension = ".vek") {
  loader.maxAudioBufferSize = kBlock;
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromJson(doc, extension, true));
  if (!model) throw std::runtime_error("the test model did not load");
  return model;
}

std::unique_ptr<Ravlin::NeuralModel> LoadAt(const json& doc, float quality) {
  Ravlin::NeuralModelLoader loader;
  loader.qualityScaleFactor = quality;
  return Load(doc, loader);
}

std::vector<float> Stream(Ravlin::NeuralModel& model, std::vector<float> input) {
  std::vector<float> out(input.size());
  for (size_t pos = 0; pos < input.size(); pos += kBlock) model.Process(input.data() + pos, out.data() + pos, kBlock);
  return out;
}

// Past the receptive fields of the models here, so earlier history no longer shows.
std::vector<float> Tail(const std::vector<float>& v) { return {v.begin() + 2 * kBlock, v.end()}; }

// Runs blocks of a fixed signal through `model` on an audio thread.
struct Audio {
  explicit Audio(Ravlin::NeuralModel& model, std::function<void(long)> between = nullptr)
      : in(vektest::Signal(kBlock, 2)),
        out(kBlock),
        thread([this, &model, between] {
          model.Process(in.data(), out.data(), kBlock);
          if (between) between(blocks++);
        }) {}
  std::vector<float> in, out;
  long blocks = 0;  // audio thread only
  vektest::AudioThread thread;
};

TEST(SlimmableConcurrency, QualityChangesThroughTheModelInterface) {
  const json file = vektest::SlimmableWaveNet(6, 7);
  Ravlin::NeuralModelLoader loader;
  auto model = Load(file, loader);
  ASSERT_TRUE(model->HasQualityScaling());
  {
    Audio audio(*model);
    const auto start = std::chrono::steady_clock::now();
    const float steps[] = {0.2f, 0.6f, 1.0f, 0.0f, 0.45f, 0.8f};
    for (int k = 0; k < 60 && vektest::WithinBudget(start); ++k) {
      model->SetQualityScaleFactor(steps[k % 6]);
      if (k % 2 == 0) std::this_thread::sleep_for(1ms);
    }
    model->SetQualityScaleFactor(0.4f);  // width 3 of 1..6
    audio.thread.WaitBlocks(2);
  }
  const std::vector<float> input = vektest::Signal(6 * kBlock, 8);
  const auto narrow = Stream(*LoadAt(file, 0.4f), input);
  EXPECT_EQ(Tail(Stream(*model, input)), Tail(narrow));
  EXPECT_NE(Tail(narrow), Tail(Stream(*LoadAt(file, 1.0f), input)));
}

json Composite(const std::vector<json>& subs) {
  const double thresholds[] = {0.3, 0.6, 1.0};
  json list = json::array();
  for (size_t i = 0; i < subs.size(); ++i) list.push_back({{"max_value", thresholds[i]}, {"model", subs[i]}});
  return vektest::CoreFile("SlimmableContainer", {{"submodels", list}}, {});
}

// Mode 0 prewarms every sub-model at load, so every change is safe from the
// control thread. Mode 1 prewarms a sub-model when it first becomes active:
// those first changes are made on the audio thread between blocks, as the
// calling rules ask, and only then does the control thread change quality.
TEST(CompositeConcurrency, QualityChangesInBothPrewarmModes) {
  const std::vector<json> subs = {vektest::SmallWaveNet(2, {1, 2}, 11), vektest::SmallWaveNet(3, {1, 2, 4}, 12),
                                  vektest::SmallWaveNet(4, {1, 2, 4, 8}, 13)};
  const json file = Composite(subs);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Ravlin::NeuralModelLoader loader;
    loader.submodelPrewarmMode = mode;
    auto model = Load(file, loader);
    {
      const float first[] = {0.1f, 0.5f};  // the large one is active after the load
      Audio audio(*model, [&](long block) {
        if (mode == 1 && block < 2) model->SetQualityScaleFactor(first[block]);
      });
      audio.thread.WaitBlocks(3);
      for (float f : {0.1f, 0.5f, 1.0f}) EXPECT_TRUE(model->IsQualityChangeRealtimeSafe(f)) << f;
      const auto start = std::chrono::steady_clock::now();
      const float steps[] = {0.1f, 1.0f, 0.5f, 0.2f, 0.9f};
      for (int k = 0; k < 100 && vektest::WithinBudget(start); ++k) {
        model->SetQualityScaleFactor(steps[k % 5]);
        if (k % 3 == 0) std::this_thread::sleep_for(1ms);
      }
      model->SetQualityScaleFactor(0.5f);  // the middle sub-model
      audio.thread.WaitBlocks(2);
    }
    const std::vector<float> input = vektest::Signal(6 * kBlock, 9);
    Ravlin::NeuralModelLoader alone;
    EXPECT_EQ(Tail(Stream(*model, input)), Tail(Stream(*Load(subs[1], alone), input)));
  }
}

// Two hosts, each loading and processing its own models on its own thread:
// the first loads of the process (the engine's definition lists), the
// fast-tanh switch thrown by every core load, and the core LSTM that reads
// it on every step. Each output must equal the same model loaded and run
// afterwards on one thread.
TEST(LoadConcurrency, TwoThreadsLoadAndProcessDifferentModelsAtOnce) {
  struct Item {
    json doc;
    std::string extension;
  };
  const std::vector<Item> first = {
      {vektest::SmallLSTM(5, 21), ".vek"},
      {vektest::ReadJson(vektest::SourcePath("tests/internal/lstm/fixtures/lstm_2x16.vek")), ".vek"},
      {vektest::SmallWaveNet(3, {1, 2}, 22), ".vek"}};
  const std::vector<Item> second = {
      {vektest::SmallWaveNet(4, {1, 2, 4}, 23), ".vek"},
      {vektest::ReadJson(vektest::SourcePath("tests/internal/wavenet/fixtures/one_array.vek")), ".vek"},
      {vektest::SmallLSTM(3, 24), ".vek"}};
  const std::vector<float> input = vektest::Signal(4 * kBlock, 3);

  const auto host = [&](const std::vector<Item>& items, std::vector<std::vector<float>>& outputs) {
    Ravlin::NeuralModelLoader loader;
    for (int round = 0; round < 3; ++round)
      for (const Item& item : items) outputs.push_back(Stream(*Load(item.doc, loader, item.extension), input));
  };
  std::vector<std::vector<float>> a, b;
  std::thread ta([&] { host(first, a); });
  std::thread tb([&] { host(second, b); });
  ta.join();
  tb.join();

  const auto check = [&](const std::vector<Item>& items, const std::vector<std::vector<float>>& outputs) {
    ASSERT_EQ(outputs.size(), 3 * items.size());
    Ravlin::NeuralModelLoader loader;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto want = Stream(*Load(items[i].doc, loader, items[i].extension), input);
      for (int round = 0; round < 3; ++round) EXPECT_EQ(outputs[round * items.size() + i], want) << i;
    }
  };
  check(first, a);
  check(second, b);
}

}  // namespace
