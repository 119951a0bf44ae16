// Throughput of the engine's own LSTM models: compile-time-sized against
// run-time-sized on the same weights, and a shape only the run-time one runs.
//
//   build/bench/internal_lstm_bench
//
// items_per_second is samples per second; rtf_48k is seconds of 48 kHz audio
// processed per second of CPU (the real-time factor); s_per_sample the CPU
// time per sample (printed with an SI prefix, e.g. 70n = 70 ns). Blocks of 256.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "internal/lstm/InternalLSTMModelDyn.h"
#include "internal/lstm/InternalLSTMModelT.h"

namespace {

constexpr size_t kBlock = 256;

nlohmann::json CoreFile(size_t layers, size_t hidden) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-0.4f, 0.4f);
  const size_t count = Ravlin::detail::LSTMStreamCount(layers, hidden);
  std::vector<float> weights(count);
  for (float& w : weights) w = dist(rng);
  return {{"version", "0.5.4"},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", layers}, {"hidden_size", hidden}}},
          {"weights", weights}};
}

void RunModel(benchmark::State& state, Ravlin::InternalModel& model, size_t layers, size_t hidden) {
  if (!model.LoadFromVEKJson(CoreFile(layers, hidden))) state.SkipWithError("load failed");
  model.Prewarm();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> in(kBlock), out(kBlock);
  for (float& x : in) x = dist(rng);
  for (auto _ : state) {
    model.Process(in.data(), out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double samples = static_cast<double>(state.iterations()) * kBlock;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["rtf_48k"] = benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate);
  state.counters["s_per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <int L, int H>
void BM_CompileTime(benchmark::State& state) {
  Ravlin::InternalLSTMModelT<L, H> model;
  RunModel(state, model, L, H);
}

void BM_RunTime(benchmark::State& state) {
  Ravlin::InternalLSTMModelDyn model;
  RunModel(state, model, static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
}

BENCHMARK(BM_CompileTime<1, 16>)->Name("LSTM/compile_time/1x16");
BENCHMARK(BM_RunTime)->Name("LSTM/run_time/1x16")->Args({1, 16});
BENCHMARK(BM_CompileTime<2, 16>)->Name("LSTM/compile_time/2x16");
BENCHMARK(BM_RunTime)->Name("LSTM/run_time/2x16")->Args({2, 16});
BENCHMARK(BM_RunTime)->Name("LSTM/run_time/3x20")->Args({3, 20});
BENCHMARK(BM_RunTime)->Name("LSTM/run_time/1x40")->Args({1, 40});

}  // namespace
