// Core "LSTM" processing speed, with the fast tanh on as the engine runs it.
//   build/bench/core_lstm_bench --benchmark_counters_tabular=true
// Arguments: layers, hidden size, block size. items_per_second is samples
// per second; rt_factor is how many times faster than real time at 48 kHz.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/activations.h"
#include "core/lstm.h"

namespace {

std::vector<float> RandomWeights(int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> w(static_cast<size_t>(n));
  for (auto& v : w) v = dist(rng);
  return w;
}

void BM_CoreLSTM(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  const int hidden = static_cast<int>(state.range(1));
  const int block = static_cast<int>(state.range(2));
  vek::activations::Activation::enable_fast_tanh();
  std::vector<float> weights = RandomWeights(vek::lstm::weight_count(layers, 1, hidden, 1), 1);
  vek::lstm::LSTM model(1, 1, layers, 1, hidden, weights, 48000);
  model.SetPrewarmOnReset(false);
  model.Reset(48000, block);

  std::vector<float> input = RandomWeights(block, 2), output(static_cast<size_t>(block));
  const float* in[] = {input.data()};
  float* out[] = {output.data()};
  for (auto _ : state) {
    model.process(in, out, block);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * block);
  state.counters["rt_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * block / 48000.0, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CoreLSTM)
    ->ArgNames({"layers", "hidden", "block"})
    ->Args({1, 8, 64})
    ->Args({1, 12, 64})
    ->Args({1, 16, 64})
    ->Args({1, 16, 256})
    ->Args({1, 24, 64})
    ->Args({1, 32, 64})
    ->Args({2, 8, 64})
    ->Args({2, 16, 64});

}  // namespace
