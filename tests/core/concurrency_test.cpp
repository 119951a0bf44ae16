// Size changes from a control thread while an audio thread runs blocks, on
// the core's container and slimmable WaveNet. Built and run under
// ThreadSanitizer too (scripts/test.sh --tsan). After the changes settle, the
// output must equal the chosen sub-model or width run on its own.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dsp.h"
#include "core/get_dsp.h"
#include "support/ConcurrencySupport.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kBlock = 64;

// Output of `model` for `input` in blocks of kBlock.
std::vector<float> Stream(vek::DSP& model, const std::vector<float>& input) {
  std::vector<float> out(input.size());
  for (size_t pos = 0; pos < input.size(); pos += kBlock) {
    const float* in = input.data() + pos;
    float* o = out.data() + pos;
    model.process(&in, &o, kBlock);
  }
  return out;
}

// The samples after the first `skip`: both models have forgotten their
// different histories by then (longer than the receptive fields here).
std::vector<float> Tail(const std::vector<float>& v, size_t skip = 2 * kBlock) {
  return {v.begin() + static_cast<std::ptrdiff_t>(skip), v.end()};
}

std::unique_ptr<vek::DSP> Ready(const json& file) {
  auto model = vek::get_dsp(file);
  model->Reset(48000, kBlock);
  model->SetPrewarmOnReset(true);
  return model;
}

// A -> B -> A: the control thread goes back to a sub-model that the audio
// thread ran moments before, and must not reset it while a block may still
// be inside it.
TEST(ContainerConcurrency, SwitchingBackAndForthWhileBlocksRun) {
  const json small = vektest::SmallWaveNet(3, {1, 2, 4}, 1);
  const json lstm = vektest::SmallLSTM(4, 2);
  const json slim = vektest::SlimmableWaveNet(6, 3);
  const json file = vektest::CoreFile(
      "SlimmableContainer",
      {{"submodels",
        {{{"max_value", 0.3}, {"model", small}}, {{"max_value", 0.6}, {"model", lstm}}, {{"max_value", 1.0}, {"model", slim}}}}},
      {});
  auto container = Ready(file);
  auto* sizes = dynamic_cast<vek::SlimmableModel*>(container.get());
  ASSERT_NE(sizes, nullptr);

  const std::vector<float> block = vektest::Signal(kBlock);
  std::vector<float> out(kBlock);
  {
    vektest::AudioThread audio([&] {
      const float* in = block.data();
      float* o = out.data();
      container->process(&in, &o, kBlock);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 30 && vektest::WithinBudget(start); ++k) {
      sizes->SetSlimmableSize(0.1);
      std::this_thread::sleep_for(2ms);
      sizes->SetSlimmableSize(1.0);
      std::this_thread::sleep_for(2ms);
      if (k % 4 == 3) sizes->SetSlimmableSize(0.5);
    }
    sizes->SetSlimmableSize(0.1);
    audio.WaitBlocks(2);
  }

  const std::vector<float> input = vektest::Signal(6 * kBlock, 5);
  auto alone = Ready(small);
  EXPECT_EQ(Tail(Stream(*container, input)), Tail(Stream(*alone, input)));
  sizes->SetSlimmableSize(1.0);
  auto slim_alone = Ready(slim);
  EXPECT_EQ(Tail(Stream(*container, input)), Tail(Stream(*slim_alone, input)));
}

TEST(SlimmableConcurrency, WidthChangesFromAControlThreadWhileBlocksRun) {
  const json file = vektest::SlimmableWaveNet(6, 4);
  auto model = Ready(file);
  auto* sizes = dynamic_cast<vek::SlimmableModel*>(model.get());
  ASSERT_NE(sizes, nullptr);

  const std::vector<float> block = vektest::Signal(kBlock, 1);
  std::vector<float> out(kBlock);
  {
    vektest::AudioThread audio([&] {
      const float* in = block.data();
      float* o = out.data();
      model->process(&in, &o, kBlock);
    });
    const auto start = std::chrono::steady_clock::now();
    const double steps[] = {0.1, 0.5, 0.9, 0.3, 1.0, 0.0, 0.7};
    for (int k = 0; k < 60 && vektest::WithinBudget(start); ++k) {
      sizes->SetSlimmableSize(steps[k % 7]);
      if (k % 3 == 0) std::this_thread::sleep_for(1ms);
    }
    sizes->SetSlimmableSize(0.4);  // width 3 of 1..6
    audio.WaitBlocks(2);
  }

  auto alone = Ready(file);
  dynamic_cast<vek::SlimmableModel&>(*alone).SetSlimmableSize(0.4);
  const std::vector<float> input = vektest::Signal(6 * kBlock, 6);
  const std::vector<float> narrow = Stream(*alone, input);
  EXPECT_EQ(Tail(Stream(*model, input)), Tail(narrow));
  // And it really is narrower than the full width.
  EXPECT_NE(Tail(narrow), Tail(Stream(*Ready(file), input)));
}

}  // namespace
