// Throughput of the fast fixed-layout WaveNet against the general WaveNet on
// the same file, for both widths: samples per second and the real-time factor
// at 48 kHz. The general model reads the same configuration through the
// general reader; the fast one is what the "WaveNet" entry picks for it.
//
// The plain benchmarks run the block sizes hosts use; the BM_A2Sweep ones
// every block from 1 to 64 and then spot sizes up to 4096 (around the vector
// groups of 8 and 16 frames and the powers of two), the fast and the general
// model side by side at each size, for example
//   taskset -c 3 build/bench/core_a2_bench --benchmark_filter=Sweep --benchmark_min_time=0.05
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/wavenet/a2_fast.h"
#include "core/wavenet/model.h"
#include "tests/support/A2Layout.h"

namespace {

using nlohmann::json;

std::vector<float> Weights(int channels) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
  std::vector<float> weights(vektest::A2WeightCount(channels));
  for (auto& w : weights) w = dist(rng);
  return weights;
}

enum class Kind { Fast, General };

void Run(benchmark::State& state, Kind kind, int channels) {
  const json config = vektest::A2Config(channels);
  std::unique_ptr<vek::DSP> model;
  if (kind == Kind::Fast) {
    model = vek::wavenet::a2_fast::create_a2_fast_config(config, 48000)->create(Weights(channels), 48000);
  } else {
    model = vek::wavenet::parse_config_json(config, 48000).create(Weights(channels), 48000);
  }
  const int block = static_cast<int>(state.range(0));
  model->Reset(48000, block);  // prewarms
  std::vector<float> in(static_cast<size_t>(block)), out(static_cast<size_t>(block));
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (auto& x : in) x = dist(rng);
  const float* ins[] = {in.data()};
  float* outs[] = {out.data()};
  for (auto _ : state) {
    model->process(ins, outs, block);
    benchmark::DoNotOptimize(out.data());
  }
  const double samples = static_cast<double>(state.iterations()) * block;
  state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["x_realtime_48k"] = benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate);
}

void BM_A2Fast_3ch(benchmark::State& state) { Run(state, Kind::Fast, 3); }
void BM_A2General_3ch(benchmark::State& state) { Run(state, Kind::General, 3); }
void BM_A2Fast_8ch(benchmark::State& state) { Run(state, Kind::Fast, 8); }
void BM_A2General_8ch(benchmark::State& state) { Run(state, Kind::General, 8); }

void Blocks(benchmark::internal::Benchmark* b) {
  for (int block : {1, 4, 8, 12, 24, 64, 256}) b->Arg(block);
}

std::vector<int> SweepBlocks() {
  std::vector<int> blocks;
  for (int block = 1; block <= 64; ++block) blocks.push_back(block);
  for (int block : {65, 71, 79, 95, 100, 127, 128, 129, 200, 255, 256, 257, 333, 511, 512, 513, 1000, 1023, 1024,
                    1025, 2047, 2048, 2049, 3001, 4095, 4096})
    blocks.push_back(block);
  return blocks;
}

// Registered in the order width, block, model, so that each pair runs back to
// back under the same conditions.
const bool kSweepRegistered = [] {
  for (int channels : {3, 8})
    for (int block : SweepBlocks())
      for (Kind kind : {Kind::Fast, Kind::General}) {
        const std::string name = std::string("BM_A2Sweep_") + std::to_string(channels) + "ch_" +
                                 (kind == Kind::Fast ? "Fast" : "General");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) { Run(state, kind, channels); })
            ->Arg(block);
      }
  return true;
}();

BENCHMARK(BM_A2Fast_3ch)->Apply(Blocks);
BENCHMARK(BM_A2General_3ch)->Apply(Blocks);
BENCHMARK(BM_A2Fast_8ch)->Apply(Blocks);
BENCHMARK(BM_A2General_8ch)->Apply(Blocks);

}  // namespace
