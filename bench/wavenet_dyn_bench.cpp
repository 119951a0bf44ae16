// Throughput of the run-time-sized WaveNet: samples per second and the
// real-time factor at 48 kHz (seconds of audio per second of CPU).
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/wavenet/InternalWaveNetModelDyn.h"

namespace {

// Builds WaveNet model documents with random weights and times the model on them. Each benchmark
// function keeps one document from Layout and hands it to Run, which loads a fresh model, sets its
// buffer size, prewarms it, then times Process on one repeated block of noise. Loading and
// prewarming stay outside the timed loop.
nlohmann::json Array(int input, int channels, int head, bool headBias, std::vector<int> dilations) {
  return {{"input_size", input}, {"condition_size", 1}, {"head_size", head}, {"channels", channels},
          {"kernel_size", 3},    {"dilations", dilations}, {"activation", "Tanh"}, {"gated", false},
          {"head_bias", headBias}};
}

nlohmann::json Layout(int channels, int head, std::vector<int> first, std::vector<int> second) {
  // The arrays chain: the second takes the first's channels as input and the first's head size as
  // its channels, so (16, 8) gives 1->16 with head 8, then 16->8 with head 1.
  nlohmann::json config = {{"layers", {Array(1, channels, head, false, first), Array(channels, head, 1, true, second)}}};
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  std::vector<float> weights(200000);
  for (auto& w : weights) w = dist(rng);
  return {{"version", "0.5.2"}, {"architecture", "WaveNet"}, {"config", config}, {"weights", weights}};
}

// With kernel size 3 these reach back 2 * 1023 = 2046 samples per array.
const std::vector<int> kStandard = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

void Run(benchmark::State& state, const nlohmann::json& doc) {
  Ravlin::InternalWaveNetModelDyn model;
  model.CreateModelFromVEKJson(doc);
  const auto block = static_cast<size_t>(state.range(0));
  model.SetMaxAudioBufferSize(static_cast<int>(block));
  std::vector<float> in(block), out(block);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (auto& x : in) x = dist(rng);
  model.Prewarm();
  for (auto _ : state) {
    model.Process(in.data(), out.data(), block);
    benchmark::DoNotOptimize(out.data());
  }
  // kIsRate divides by elapsed time: 1000 iterations of 64 samples in 0.01 s give 6.4 million
  // samples/s, about 133 times real time.
  const double samples = static_cast<double>(state.iterations()) * static_cast<double>(block);
  state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["x_realtime_48k"] = benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate);
}

void BM_WaveNetDyn_16ch_Standard(benchmark::State& state) {
  // Static because the library calls this function repeatedly; the document is built once.
  static const auto doc = Layout(16, 8, kStandard, kStandard);
  Run(state, doc);
}
void BM_WaveNetDyn_4ch_Lite(benchmark::State& state) {
  static const auto doc = Layout(4, 2, {1, 2, 4, 8, 16, 32, 64}, {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512});
  Run(state, doc);
}

BENCHMARK(BM_WaveNetDyn_16ch_Standard)->Arg(64)->Arg(256);
BENCHMARK(BM_WaveNetDyn_4ch_Lite)->Arg(64)->Arg(256);

}  // namespace
