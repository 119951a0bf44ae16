// Compile-time-sized against run-time-sized WaveNet, per registered layout, on
// the same weights; and the (16, 8) model's floating-point rate as a share of
// this core's multiply-add peak, measured first in the same run.
//
//   build/bench/wavenet_static_bench --benchmark_min_time=1
//
// FLOPs count two per weight of every matrix product per sample (convolution
// taps, mixins, 1x1s, rechannels, heads); the tanh and the bias and residual
// additions are not counted.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wignored-attributes"

#include "bench/FmaPeak.h"
#include "frontend/ModelFamilies.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"
#include "internal/wavenet/InternalWaveNetModelT.h"

namespace {

double g_peakFlops = 0.0;  // FLOP/s of one core, set by the first benchmark

void FmaPeak(benchmark::State& state) {
  for (auto _ : state) g_peakFlops = vek_bench::MeasureFmaPeakFlops();
  state.counters["peak_GFLOPs"] = g_peakFlops * 1e-9;
}
BENCHMARK(FmaPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<int> Dilations(bool standard, bool second) {
  if (standard) return {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  if (!second) return {1, 2, 4, 8, 16, 32, 64};
  return {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
}

nlohmann::json ModelDoc(int channels, int head, size_t weightCount) {
  auto array = [](int input, int ch, int hs, std::vector<int> d, bool bias) {
    return nlohmann::json{{"input_size", input}, {"condition_size", 1}, {"head_size", hs}, {"channels", ch},
                          {"kernel_size", 3},    {"dilations", d},      {"activation", "Tanh"}, {"gated", false},
                          {"head_bias", bias}};
  };
  const bool standard = channels == 16;
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> weights(weightCount);
  for (auto& w : weights) w = u(rng) / std::sqrt(static_cast<float>(channels));
  weights.back() = 0.75f;
  return {{"version", "0.5.0"},
          {"architecture", "WaveNet"},
          {"config",
           {{"layers",
             {array(1, channels, head, Dilations(standard, false), false),
              array(channels, head, 1, Dilations(standard, true), true)}}}},
          {"weights", weights}};
}

// Weights of matrix products: all weights but the biases and the head scale.
template <int C, int H>
double FlopsPerSample() {
  // Per layer a convolution bias and a 1x1 bias; the second head's bias.
  const size_t biases = (C == 16 ? 10 : 7) * 2 * C + (C == 16 ? 10 : 13) * 2 * H + 1;
  return 2.0 * static_cast<double>(Ravlin::InternalWaveNetModelT<C, H>::Network::kWeightCount - biases - 1);
}

template <int C, int H, bool Fixed>
void Model(benchmark::State& state) {
  const auto doc = ModelDoc(C, H, Ravlin::InternalWaveNetModelT<C, H>::Network::kWeightCount);
  std::unique_ptr<Ravlin::InternalModel> model;
  if constexpr (Fixed) {
    model = std::make_unique<Ravlin::InternalWaveNetModelT<C, H>>();
  } else {
    model = Ravlin::CreateInternalWaveNetModelDyn();
  }
  model->LoadFromVEKJson(doc);
  model->Prewarm();
  const size_t block = static_cast<size_t>(state.range(0));
  std::vector<float> in(block), out(block);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (auto& x : in) x = u(rng);
  for (auto _ : state) {
    model->Process(in.data(), out.data(), block);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double samples = static_cast<double>(state.iterations()) * static_cast<double>(block);
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["realtime_x_48k"] = benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate);
  if constexpr (C == 16 && Fixed) {
    state.counters["GFLOPs"] = benchmark::Counter(samples * FlopsPerSample<C, H>() * 1e-9, benchmark::Counter::kIsRate);
  }
}

// Reported after the timed runs, once the (16, 8) rate is known.
void PeakShare(benchmark::State& state) {
  const auto doc = ModelDoc(16, 8, Ravlin::InternalWaveNetModelT<16, 8>::Network::kWeightCount);
  Ravlin::InternalWaveNetModelT<16, 8> model;
  model.LoadFromVEKJson(doc);
  model.Prewarm();
  std::vector<float> in(256, 0.1f), out(256);
  double samples = 0.0, seconds = 0.0;
  for (auto _ : state) {
    const double t0 = vek_bench::ThreadSeconds();
    for (int i = 0; i < 2000; ++i) {
      model.Process(in.data(), out.data(), in.size());
      benchmark::ClobberMemory();
    }
    seconds += vek_bench::ThreadSeconds() - t0;
    samples += 2000.0 * static_cast<double>(in.size());
  }
  const double flops = samples * FlopsPerSample<16, 8>() / seconds;
  state.counters["GFLOPs"] = flops * 1e-9;
  state.counters["share_of_peak"] = g_peakFlops > 0.0 ? flops / g_peakFlops : 0.0;
}

#define WAVENET_BENCH(C, H)                                                                                     \
  BENCHMARK(Model<C, H, true>)->Name("Fixed<" #C "," #H ">")->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond); \
  BENCHMARK(Model<C, H, false>)->Name("Dyn<" #C "," #H ">")->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

WAVENET_BENCH(16, 8)
WAVENET_BENCH(12, 6)
WAVENET_BENCH(8, 4)
WAVENET_BENCH(4, 2)
BENCHMARK(PeakShare)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
