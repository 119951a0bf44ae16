// LSTM processing speed: the core's "LSTM" against the engine's own LSTM of
// the same shape and weights, both loaded through the loader as the engine
// does it (a version 0.6.0 file goes to the core, 0.5.4 to the engine's own).
//   build/bench/core_lstm_bench --benchmark_counters_tabular=true
// Arguments: layers, hidden size, block size. items_per_second is samples
// per second; rt_factor is how many times faster than real time at 48 kHz.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "core/lstm.h"
#include "frontend/NeuralModelLoader.h"

namespace {

std::vector<float> RandomValues(int64_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = dist(rng);
  return v;
}

nlohmann::json LstmFile(const char* version, int layers, int hidden) {
  return {{"version", version},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}}},
          {"weights", RandomValues(vek::lstm::weight_count(layers, 1, hidden, 1), 1, 0.5f)},
          {"sample_rate", 48000}};
}

void Run(benchmark::State& state, const char* version) {
  const int layers = static_cast<int>(state.range(0));
  const int hidden = static_cast<int>(state.range(1));
  const int block = static_cast<int>(state.range(2));
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = block;
  std::unique_ptr<Ravlin::NeuralModel> model;
  try {
    model.reset(loader.CreateFromJson(LstmFile(version, layers, hidden), ".vek", false));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (!model) {
    state.SkipWithError("no model");
    return;
  }
  std::vector<float> input = RandomValues(block, 2, 1.0f), output(static_cast<size_t>(block));
  for (auto _ : state) {
    model->Process(input.data(), output.data(), static_cast<size_t>(block));
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * block);
  state.counters["rt_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * block / 48000.0, benchmark::Counter::kIsRate);
}

void BM_CoreLSTM(benchmark::State& state) { Run(state, "0.6.0"); }
void BM_EngineLSTM(benchmark::State& state) { Run(state, "0.5.4"); }

#define LSTM_SHAPES(bm)                       \
  BENCHMARK(bm)                               \
      ->ArgNames({"layers", "hidden", "block"}) \
      ->Args({1, 8, 64})                      \
      ->Args({1, 12, 64})                     \
      ->Args({1, 16, 64})                     \
      ->Args({1, 16, 256})                    \
      ->Args({1, 24, 64})                     \
      ->Args({1, 32, 64})                     \
      ->Args({2, 8, 64})                      \
      ->Args({2, 16, 64})

LSTM_SHAPES(BM_CoreLSTM);
LSTM_SHAPES(BM_EngineLSTM);

}  // namespace
