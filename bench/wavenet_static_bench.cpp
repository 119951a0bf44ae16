// Compile-time-sized against run-time-sized WaveNet, per registered layout, on
// the same weights; and the (16, 8) model's floating-point rate as a share of
// this core's multiply-add peak, measured first in the same run.
//
//   taskset -c 9 build/bench/wavenet_static_bench --benchmark_repetitions=3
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
#include "common/WaveNetKernelTable.h"
#include "frontend/ModelFamilies.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"
#include "internal/wavenet/WaveNetDefinitions.h"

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

// The registered layouts, reached through their definitions (as the loader
// does), so the benchmark compiles none of the fixed-size networks again.
struct Layout {
  int channels, head;
  size_t weightCount;
  Ravlin::InternalWaveNetDefinitionBase* (*definition)();
};
const Layout kLayouts[] = {{16, 8, 13802, Ravlin::WaveNetDefinition16x8},
                           {12, 6, 6554, Ravlin::WaveNetDefinition12x6},
                           {8, 4, 3026, Ravlin::WaveNetDefinition8x4},
                           {4, 2, 842, Ravlin::WaveNetDefinition4x2}};

// Weights of matrix products: all weights but the biases and the head scale.
double FlopsPerSample(const Layout& l) {
  const int c = l.channels, h = l.head;
  // Per layer a convolution bias and a 1x1 bias; the second head's bias.
  const size_t biases = static_cast<size_t>((c == 16 ? 10 : 7) * 2 * c + (c == 16 ? 10 : 13) * 2 * h + 1);
  return 2.0 * static_cast<double>(l.weightCount - biases - 1);
}

// `table`: the kernel copy to pack the model for (null: the machine's pick).
std::unique_ptr<Ravlin::InternalModel> MakeModel(const Layout& l, bool fixed,
                                                 const Ravlin::kernels::detail::KernelTable* table = nullptr) {
  Ravlin::kernels::detail::UseKernelTableForTesting(table);
  std::unique_ptr<Ravlin::InternalModel> model(fixed ? l.definition()->CreateModel()
                                                     : Ravlin::CreateInternalWaveNetModelDyn().release());
  model->LoadFromVEKJson(ModelDoc(l.channels, l.head, l.weightCount));
  model->Prewarm();
  Ravlin::kernels::detail::UseKernelTableForTesting(nullptr);
  return model;
}

void Model(benchmark::State& state, const Layout& l, bool fixed,
           const Ravlin::kernels::detail::KernelTable* table = nullptr) {
  auto model = MakeModel(l, fixed, table);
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
  state.counters["GFLOPs"] = benchmark::Counter(samples * FlopsPerSample(l) * 1e-9, benchmark::Counter::kIsRate);
}

// Reported after the timed runs, once the peak is known: each layout's
// compile-time model as a share of it.
void PeakShare(benchmark::State& state, const Layout& l) {
  auto model = MakeModel(l, true);
  std::vector<float> in(256, 0.1f), out(256);
  double samples = 0.0, seconds = 0.0;
  for (auto _ : state) {
    const double t0 = vek_bench::ThreadSeconds();
    for (int i = 0; i < 2000; ++i) {
      model->Process(in.data(), out.data(), in.size());
      benchmark::ClobberMemory();
    }
    seconds += vek_bench::ThreadSeconds() - t0;
    samples += 2000.0 * static_cast<double>(in.size());
  }
  const double flops = samples * FlopsPerSample(l) / seconds;
  state.counters["GFLOPs"] = flops * 1e-9;
  state.counters["share_of_peak"] = g_peakFlops > 0.0 ? flops / g_peakFlops : 0.0;
}

#define WAVENET_BENCH(I, C, H)                                                                              \
  BENCHMARK_CAPTURE(Model, Fixed_##C##_##H, kLayouts[I], true)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(Model, Dyn_##C##_##H, kLayouts[I], false)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

WAVENET_BENCH(0, 16, 8)
WAVENET_BENCH(1, 12, 6)
WAVENET_BENCH(2, 8, 4)
WAVENET_BENCH(3, 4, 2)
// A portable build carries several kernel copies: the (16, 8) model once
// more on each copy this CPU runs ("Table/avx2/...", "Table/native/..." for
// the baseline), beside Model/Fixed_16_8 on the machine's pick.
const bool kTableRuns = [] {
  const auto tables = Ravlin::kernels::detail::KernelTablesForThisMachine();
  if (tables.size() < 2) return false;
  for (const auto* t : tables) {
    benchmark::RegisterBenchmark((std::string("Table/") + t->name + "/Fixed_16_8").c_str(),
                                 [t](benchmark::State& state) { Model(state, kLayouts[0], true, t); })
        ->Arg(64)
        ->Arg(256)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

BENCHMARK_CAPTURE(PeakShare, Fixed_16_8, kLayouts[0])->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PeakShare, Fixed_12_6, kLayouts[1])->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
