// Throughput of the core's general WaveNet beside the engine's own
// run-time-sized WaveNet on the same weights: samples per second and the
// real-time factor at 48 kHz (seconds of audio per second of CPU).
//
// Layout: the 16-channel standard two-array network (16 channels, head 8,
// then 8 channels, head 1; dilations 1..512 in both; kernel 3; tanh). The
// core model is loaded as the engine loads a version 0.6.0 file (through the
// loader, which switches the core to the fast tanh the engine's own models
// use); the engine's own model reads the same list from a version 0.5.2 file.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "frontend/NeuralModelLoader.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"

namespace {

const std::vector<int> kStandard = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

nlohmann::json Array(int input, int channels, int head, bool head_bias) {
  return {{"input_size", input}, {"condition_size", 1}, {"head_size", head},      {"channels", channels},
          {"kernel_size", 3},    {"dilations", kStandard}, {"activation", "Tanh"}, {"gated", false},
          {"head_bias", head_bias}};
}

// rechannel, per layer (dilated conv with bias, input mixin, 1x1 with
// bias), head rechannel.
size_t ArrayWeights(int in, int ch, int head, bool bias) {
  return static_cast<size_t>(ch * in) + kStandard.size() * static_cast<size_t>(3 * ch * ch + ch + ch + ch * ch + ch) +
         static_cast<size_t>(head * ch + (bias ? head : 0));
}

nlohmann::json File(const std::string& version) {
  const size_t count = ArrayWeights(1, 16, 8, false) + ArrayWeights(16, 8, 1, true) + 1;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  std::vector<float> weights(count);
  for (auto& w : weights) w = dist(rng);
  weights.back() = 1.0f;  // output scale
  return {{"version", version},
          {"architecture", "WaveNet"},
          {"config", {{"layers", {Array(1, 16, 8, false), Array(16, 8, 1, true)}}, {"head_scale", 1.0}}},
          {"weights", weights}};
}

void Run(benchmark::State& state, Ravlin::NeuralModel& model) {
  const auto block = static_cast<size_t>(state.range(0));
  std::vector<float> in(block), out(block);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (auto& x : in) x = dist(rng);
  for (auto _ : state) {
    model.Process(in.data(), out.data(), block);
    benchmark::DoNotOptimize(out.data());
  }
  const double samples = static_cast<double>(state.iterations()) * static_cast<double>(block);
  state.counters["samples/s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["x_realtime_48k"] = benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate);
}

void BM_CoreWaveNet_16ch_Standard(benchmark::State& state) {
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = static_cast<int32_t>(state.range(0));
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromJson(File("0.6.0"), ".vek", true));
  Run(state, *model);
}

void BM_WaveNetDyn_16ch_Standard(benchmark::State& state) {
  Ravlin::InternalWaveNetModelDyn model;
  model.CreateModelFromVEKJson(File("0.5.2"));
  model.SetMaxAudioBufferSize(static_cast<int>(state.range(0)));
  model.Prewarm();
  Run(state, model);
}

BENCHMARK(BM_CoreWaveNet_16ch_Standard)->Arg(64)->Arg(256);
BENCHMARK(BM_WaveNetDyn_16ch_Standard)->Arg(64)->Arg(256);

}  // namespace
