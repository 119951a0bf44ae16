// Throughput of the core's general WaveNet beside the engine's own WaveNets
// on the same weights: samples per second and the real-time factor at 48 kHz
// (seconds of audio per second of CPU).
//
// Layout: the 16-channel standard two-array network (16 channels, head 8,
// then 8 channels, head 1; dilations 1..512 in both; kernel 3; tanh). Every
// model is loaded as the engine loads it, through the loader: a version 0.5.0
// file goes to the compile-time-sized model, a version 0.6.0 file to the core
// (which the loader switches to the fast tanh the engine's own models use),
// the same file with a "slimmable" array to the slimmable WaveNet at full
// width, and a gated and a blended variant (sigmoid gates or blend weights,
// twice the convolution rows) to the core as well. The run-time-sized engine model reads the 0.5.2 file.
//
//   taskset -c 3 build/bench/core_wavenet_bench --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "frontend/NeuralModelLoader.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"

namespace {

const std::vector<int> kStandard = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

enum class Variant { Plain, Slimmable, Gated, Blended };

nlohmann::json Array(int input, int channels, int head, bool head_bias, Variant variant) {
  nlohmann::json a = {{"input_size", input}, {"condition_size", 1},     {"head_size", head},
                      {"channels", channels}, {"kernel_size", 3},       {"dilations", kStandard},
                      {"activation", "Tanh"}, {"gated", variant == Variant::Gated}, {"head_bias", head_bias}};
  if (variant == Variant::Slimmable) a["slimmable"] = {{"method", "slice_channels_uniform"}};
  if (variant == Variant::Blended) a["gating_mode"] = "blended";  // secondary: the default sigmoid
  return a;
}

// rechannel, per layer (dilated conv with bias, input mixin, 1x1 with
// bias), head rechannel. A gated layer's convolution and mixin have twice
// the rows.
size_t ArrayWeights(int in, int ch, int head, bool bias, bool gated) {
  const size_t z = gated ? 2 * ch : ch;
  return static_cast<size_t>(ch * in) + kStandard.size() * (3 * z * ch + z + z + ch * ch + ch) +
         static_cast<size_t>(head * ch + (bias ? head : 0));
}

nlohmann::json File(const std::string& version, Variant variant = Variant::Plain) {
  const bool gated = variant == Variant::Gated || variant == Variant::Blended;
  const size_t count = ArrayWeights(1, 16, 8, false, gated) + ArrayWeights(16, 8, 1, true, gated) + 1;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  std::vector<float> weights(count);
  for (auto& w : weights) w = dist(rng);
  weights.back() = 1.0f;  // output scale
  return {{"version", version},
          {"architecture", "WaveNet"},
          {"config",
           {{"layers", {Array(1, 16, 8, false, variant), Array(16, 8, 1, true, variant)}}, {"head_scale", 1.0}}},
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

void Loaded(benchmark::State& state, const nlohmann::json& file) {
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = static_cast<int32_t>(state.range(0));
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromJson(file, ".vek", true));
  if (!model) {
    state.SkipWithError("the loader built no model");
    return;
  }
  Run(state, *model);
}

void BM_Fixed_16ch_Standard(benchmark::State& state) { Loaded(state, File("0.5.0")); }
void BM_CoreWaveNet_16ch_Standard(benchmark::State& state) { Loaded(state, File("0.6.0")); }
void BM_Slimmable_16ch_Standard(benchmark::State& state) { Loaded(state, File("0.6.0", Variant::Slimmable)); }
void BM_CoreWaveNet_16ch_Gated(benchmark::State& state) { Loaded(state, File("0.6.0", Variant::Gated)); }
void BM_CoreWaveNet_16ch_Blended(benchmark::State& state) { Loaded(state, File("0.6.0", Variant::Blended)); }

void BM_WaveNetDyn_16ch_Standard(benchmark::State& state) {
  Ravlin::InternalWaveNetModelDyn model;
  model.CreateModelFromVEKJson(File("0.5.2"));
  model.SetMaxAudioBufferSize(static_cast<int>(state.range(0)));
  model.Prewarm();
  Run(state, model);
}

BENCHMARK(BM_Fixed_16ch_Standard)->Arg(64)->Arg(256);
BENCHMARK(BM_CoreWaveNet_16ch_Standard)->Arg(64)->Arg(256);
BENCHMARK(BM_Slimmable_16ch_Standard)->Arg(64)->Arg(256);
BENCHMARK(BM_CoreWaveNet_16ch_Gated)->Arg(64)->Arg(256);
BENCHMARK(BM_CoreWaveNet_16ch_Blended)->Arg(64)->Arg(256);
BENCHMARK(BM_WaveNetDyn_16ch_Standard)->Arg(64)->Arg(256);

}  // namespace
