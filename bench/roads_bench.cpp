// Every road a network can take through the loader, side by side on the same
// weights: samples per second, the real-time factor at 48 kHz, GFLOP/s and the
// share of this core's multiply-add peak (measured first, in the same run).
//
//   taskset -c 3 build/bench/roads_bench --benchmark_repetitions=5
//
// Each network's weights are drawn once from a fixed seed and written out in
// every format that can carry the network (a 0.5.4 ".vek" file for the
// engine's own models, a 0.6.0 file for the core, a slimmable file, a Keras
// ".json" list for the layer library), each in its own weight order. Before a
// road is timed its setup checks that the loader built the model it was meant
// to build (by the model's type) and that, from a cold start, it gives the
// same samples as the network's first road on the same input; a road that
// fails either check is reported as an error instead of a rate. After the
// runs a table gives each road's median rate and its ratio to the network's
// first road.
//
// FLOPs count two per weight of every matrix product per sample (WaveNet:
// convolution taps, input mixins, 1x1s, rechannels and heads; LSTM and GRU:
// the gate products and the dense head); activations, biases and element-wise
// gate arithmetic are not counted.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/FmaPeak.h"
#include "core/VEKModel.h"
#include "core/wavenet/a2_fast.h"
#include "frontend/NeuralModelLoader.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"
#include "tests/support/A2Layout.h"

namespace {

using nlohmann::json;

constexpr int kBlock = 64;
constexpr int kCheckFrames = 8192;

double g_peakFlops = 0.0;  // FLOP/s of one core, set by the first benchmark

std::vector<float> Seeded(size_t n, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 ? name : type.name();
  std::free(name);
  return out;
}

// The class a loaded model runs on: the engine's own or layer-library class,
// or for a core model behind the adapter, the core model's class.
std::string RoadClass(Ravlin::NeuralModel& model) {
  if (auto* core = dynamic_cast<Ravlin::VEKModel*>(&model)) {
    if (!core->coreModel) return "VEKModel without core";
    // A reference first: typeid of the dereference itself would be of an
    // expression with a call in it (the smart pointer's operator*).
    const auto& coreModel = *core->coreModel;
    return TypeName(typeid(coreModel));
  }
  return TypeName(typeid(model));
}

// --- WaveNet files ------------------------------------------------------------------

struct ArraySpec {
  int input, channels, head, kernel;
  std::vector<int> dilations;
  bool headBias;
};

const std::vector<int> kStd = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
const std::vector<int> kLite = {1, 2, 4, 8, 16, 32, 64};
const std::vector<int> kLite2 = {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

std::vector<ArraySpec> TwoArrays(int channels, int head, const std::vector<int>& first,
                                 const std::vector<int>& second) {
  return {{1, channels, head, 3, first, false}, {channels, head, 1, 3, second, true}};
}

// Weight order of a legacy-keyed WaveNet file, per array: rechannel (Ch x in),
// per layer the convolution (Co x Ch x K, Co = 2 Ch when gated), its bias,
// the input mixin (Co x 1), the 1x1 (Ch x Ch) and its bias; the head rechannel
// (head x Ch) and its bias when asked; the head scale last.
size_t WaveNetWeightCount(const std::vector<ArraySpec>& arrays, bool gated) {
  size_t n = 1;
  for (const auto& a : arrays) {
    const size_t ch = a.channels, co = gated ? 2 * ch : ch;
    n += ch * a.input + a.dilations.size() * (a.kernel * ch * co + co + co + ch * ch + ch) + a.head * ch +
         (a.headBias ? a.head : 0);
  }
  return n;
}

double WaveNetFlops(const std::vector<ArraySpec>& arrays, bool gated) {
  double macs = 0.0;
  for (const auto& a : arrays) {
    const double ch = a.channels, co = gated ? 2 * ch : ch;
    macs += ch * a.input + a.dilations.size() * (a.kernel * ch * co + co + ch * ch) + a.head * ch;
  }
  return 2.0 * macs;
}

json WaveNetFile(const char* version, const std::vector<ArraySpec>& arrays, bool gated, bool slimmable,
                 unsigned seed) {
  json layers = json::array();
  for (const auto& a : arrays) {
    json entry = {{"input_size", a.input},     {"condition_size", 1},   {"head_size", a.head},
                  {"channels", a.channels},    {"kernel_size", a.kernel}, {"dilations", a.dilations},
                  {"activation", "Tanh"},      {"gated", gated},        {"head_bias", a.headBias}};
    if (slimmable && layers.empty()) entry["slimmable"] = {{"method", "slice_channels_uniform"}};
    layers.push_back(entry);
  }
  std::vector<float> weights =
      Seeded(WaveNetWeightCount(arrays, gated), seed, 1.0f / std::sqrt(static_cast<float>(arrays[0].channels)));
  weights.back() = 0.75f;  // head scale
  return {{"version", version}, {"architecture", "WaveNet"}, {"config", {{"layers", layers}, {"head_scale", 1.0}}},
          {"weights", weights}, {"sample_rate", 48000}};
}

// The A2 shape (tests/support/A2Layout.h) with seeded weights. With the
// bottleneck the core takes its fast model; without it the general WaveNet
// reads the same configuration and the same weights.
json A2File(int channels, vektest::A2Bottleneck bottleneck) {
  std::vector<float> weights =
      Seeded(vektest::A2WeightCount(channels), 11, 0.6f / std::sqrt(static_cast<float>(channels)));
  weights.back() = 1.0f;  // head scale
  return {{"version", "0.6.0"},
          {"architecture", "WaveNet"},
          {"config", vektest::A2Config(channels, bottleneck)},
          {"weights", weights},
          {"sample_rate", 48000}};
}

double A2Flops(int channels) {
  double macs = channels;  // rechannel
  for (int k : vek::wavenet::a2_fast::kKernelSizes) macs += k * channels * channels + channels + channels * channels;
  return 2.0 * (macs + 16.0 * channels);
}

// --- LSTM and GRU files ----------------------------------------------------------------

// One LSTM layer of H units on a mono input and a dense head, as matrices:
// gates rows i, f, g, o (H each); column 0 the input, 1..H the hidden state.
struct LstmWeights {
  int hidden;
  std::vector<float> w;  // 4H x (1 + H), row-major
  std::vector<float> b;  // 4H
  std::vector<float> head;  // H
  float headBias;
};

LstmWeights MakeLstm(int hidden) {
  LstmWeights l{hidden, Seeded(static_cast<size_t>(4 * hidden * (1 + hidden)), 21, 0.5f),
                Seeded(static_cast<size_t>(4 * hidden), 22, 0.2f), Seeded(static_cast<size_t>(hidden), 23, 0.5f),
                0.05f};
  return l;
}

// Core-format stream: W row by row, b, initial h and c (zero: a Keras file
// carries no state), head weights, head bias.
json LstmVekFile(const char* version, const LstmWeights& l) {
  std::vector<float> weights = l.w;
  weights.insert(weights.end(), l.b.begin(), l.b.end());
  weights.insert(weights.end(), static_cast<size_t>(2 * l.hidden), 0.0f);
  weights.insert(weights.end(), l.head.begin(), l.head.end());
  weights.push_back(l.headBias);
  return {{"version", version},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", l.hidden}}},
          {"weights", weights},
          {"sample_rate", 48000}};
}

// Keras list: kernel [1][4H], recurrent kernel [H][4H] (kernel rows are the
// gate matrix's columns), bias [4H]; the head as a "time-distributed-dense"
// entry, which the layer library reads as a dense layer and which the
// engine's own LSTMs decline (their head must be "dense").
json LstmKerasFile(const LstmWeights& l) {
  const int H = l.hidden, cols = 1 + H;
  json kernel = json::array(), recurrent = json::array(), head = json::array();
  json row = json::array();
  for (int r = 0; r < 4 * H; ++r) row.push_back(l.w[static_cast<size_t>(r * cols)]);
  kernel.push_back(row);
  for (int k = 0; k < H; ++k) {
    json rec = json::array();
    for (int r = 0; r < 4 * H; ++r) rec.push_back(l.w[static_cast<size_t>(r * cols + 1 + k)]);
    recurrent.push_back(rec);
    head.push_back(json::array({l.head[static_cast<size_t>(k)]}));
  }
  return {{"in_shape", {nullptr, nullptr, 1}},
          {"layers",
           {{{"type", "lstm"}, {"activation", ""}, {"shape", {nullptr, nullptr, H}}, {"weights", {kernel, recurrent, l.b}}},
            {{"type", "time-distributed-dense"},
             {"activation", ""},
             {"shape", {nullptr, nullptr, 1}},
             {"weights", {head, {l.headBias}}}}}}};
}

double LstmFlops(int hidden) { return 2.0 * (4.0 * hidden * (1 + hidden) + hidden); }

// Keras GRU: kernel [1][3H], recurrent kernel [H][3H], bias [2][3H] (gates z, r, h).
json GruKerasFile(int hidden) {
  const int H = hidden;
  auto rows = [](int n, int width, unsigned seed, float scale) {
    const std::vector<float> v = Seeded(static_cast<size_t>(n * width), seed, scale);
    json out = json::array();
    for (int r = 0; r < n; ++r) out.push_back(std::vector<float>(v.begin() + r * width, v.begin() + (r + 1) * width));
    return out;
  };
  return {{"in_shape", {nullptr, nullptr, 1}},
          {"layers",
           {{{"type", "gru"},
             {"activation", ""},
             {"shape", {nullptr, nullptr, H}},
             {"weights", {rows(1, 3 * H, 31, 0.5f), rows(H, 3 * H, 32, 0.25f), rows(2, 3 * H, 33, 0.1f)}}},
            {{"type", "dense"},
             {"activation", ""},
             {"shape", {nullptr, nullptr, 1}},
             {"weights", {rows(H, 1, 34, 0.3f), {0.05f}}}}}}};
}

double GruFlops(int hidden) { return 2.0 * (3.0 * hidden + 3.0 * hidden * hidden + hidden); }

// --- roads -------------------------------------------------------------------------------

struct Road {
  std::string network;
  std::string road;
  std::string expectedClass;  // the model's class (or the core model's) must contain this
  std::function<std::unique_ptr<Ravlin::NeuralModel>(Ravlin::NeuralModelLoader&, bool prewarm)> make;
  double flopsPerSample;
  double tolerance;  // largest |difference| from the first road, relative to max(1, peak)
};

std::unique_ptr<Ravlin::NeuralModel> ThroughLoader(Ravlin::NeuralModelLoader& loader, const json& doc,
                                                   const char* extension, bool prewarm) {
  return std::unique_ptr<Ravlin::NeuralModel>(loader.CreateFromJson(doc, extension, prewarm));
}

// The loader never picks the run-time-sized WaveNet for a registered layout,
// so this road takes the loader's own steps for it by hand: loader pointer,
// header, build, then the loader's one prewarm.
std::unique_ptr<Ravlin::NeuralModel> WaveNetDyn(Ravlin::NeuralModelLoader& loader, const json& doc, bool prewarm) {
  auto model = std::make_unique<Ravlin::InternalWaveNetModelDyn>();
  model->loader = &loader;
  model->ReadVEKConfig(doc);
  model->CreateModelFromVEKJson(doc);
  if (prewarm) model->Prewarm();
  return model;
}

std::vector<Road> MakeRoads() {
  std::vector<Road> roads;
  auto add = [&](std::string network, std::string road, std::string cls, double flops, double tol, auto make) {
    roads.push_back({std::move(network), std::move(road), std::move(cls), make, flops, tol});
  };

  {
    const auto arrays = TwoArrays(16, 8, kStd, kStd);
    const double flops = WaveNetFlops(arrays, false);
    const json v054 = WaveNetFile("0.5.4", arrays, false, false, 1);
    const json v060 = WaveNetFile("0.6.0", arrays, false, false, 1);
    const json slim = WaveNetFile("0.6.0", arrays, false, true, 1);
    const std::string net = "wavenet(16,8)";
    add(net, "compile-time", "InternalWaveNetModelT<16, 8>", flops, 1e-4,
        [=](auto& l, bool p) { return ThroughLoader(l, v054, ".vek", p); });
    add(net, "run-time-sized", "InternalWaveNetModelDyn", flops, 1e-4,
        [=](auto& l, bool p) { return WaveNetDyn(l, v054, p); });
    add(net, "core", "vek::wavenet::WaveNet", flops, 1e-4,
        [=](auto& l, bool p) { return ThroughLoader(l, v060, ".vek", p); });
    add(net, "slimmable", "SlimmableWavenet", flops, 1e-4,
        [=](auto& l, bool p) { return ThroughLoader(l, slim, ".vek", p); });
  }
  for (int ch : {8, 3}) {
    const std::string net = "a2(" + std::to_string(ch) + ")";
    const json fast = A2File(ch, vektest::A2Bottleneck::Given),
               general = A2File(ch, vektest::A2Bottleneck::Omitted);
    add(net, "a2-fast", "A2FastModel<" + std::to_string(ch) + ">", A2Flops(ch), 1e-4,
        [=](auto& l, bool p) { return ThroughLoader(l, fast, ".vek", p); });
    add(net, "core", "vek::wavenet::WaveNet", A2Flops(ch), 1e-4,
        [=](auto& l, bool p) { return ThroughLoader(l, general, ".vek", p); });
  }
  {
    const auto arrays = TwoArrays(16, 8, kStd, kStd);
    const json gated = WaveNetFile("0.6.0", arrays, true, false, 2);
    add("gated(16,8)", "core", "vek::wavenet::WaveNet", WaveNetFlops(arrays, true), 1e-4,
        [=](auto& l, bool p) { return ThroughLoader(l, gated, ".vek", p); });
  }
  {
    const auto arrays = TwoArrays(12, 6, kLite, kLite2);
    const json v054 = WaveNetFile("0.5.4", arrays, false, false, 3);
    add("wavenet(12,6)", "compile-time", "InternalWaveNetModelT<12, 6>", WaveNetFlops(arrays, false), 1e-4,
        [=](auto& l, bool p) { return ThroughLoader(l, v054, ".vek", p); });
  }
  {
    const LstmWeights w = MakeLstm(16);
    const json v054 = LstmVekFile("0.5.4", w), v060 = LstmVekFile("0.6.0", w), keras = LstmKerasFile(w);
    const std::string net = "lstm(1x16)";
    add(net, "compile-time", "InternalLSTMModelT<1, 16>", LstmFlops(16), 1e-5,
        [=](auto& l, bool p) { return ThroughLoader(l, v054, ".vek", p); });
    add(net, "core", "vek::lstm::LSTM", LstmFlops(16), 1e-4,
        [=](auto& l, bool p) { return ThroughLoader(l, v060, ".vek", p); });
    // The layer library's maths provider uses Eigen's tanh, not the engine's
    // fast tanh: the two approximations differ by up to about 1e-4 per step.
    add(net, "layer-library", "LaminaModelDyn", LstmFlops(16), 2e-3,
        [=](auto& l, bool p) { return ThroughLoader(l, keras, ".json", p); });
  }
  {
    const json gru = GruKerasFile(16);
    add("gru(1x16)", "layer-library", "LaminaModelDyn", GruFlops(16), 1e-5,
        [=](auto& l, bool p) { return ThroughLoader(l, gru, ".json", p); });
  }
  return roads;
}

const std::vector<float>& Input() {
  static const std::vector<float> in = Seeded(kCheckFrames, 5, 0.5f);
  return in;
}

std::vector<float> RunCold(Ravlin::NeuralModel& model) {
  std::vector<float> in = Input(), out(kCheckFrames);
  for (int i = 0; i < kCheckFrames; i += kBlock) model.Process(in.data() + i, out.data() + i, kBlock);
  return out;
}

// Cold-start outputs of each network's first road.
std::map<std::string, std::vector<float>>& References() {
  static std::map<std::string, std::vector<float>> refs;
  return refs;
}

// Empty when the road is the one meant and agrees with the reference, else why not.
std::string CheckRoad(const Road& road, const std::vector<Road>& all, double& largestDiff) {
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = kBlock;
  auto model = road.make(loader, false);
  if (!model) return "the loader built no model";
  const std::string cls = RoadClass(*model);
  if (cls.find(road.expectedClass) == std::string::npos) return "took the road of " + cls;
  const std::vector<float> out = RunCold(*model);
  auto& refs = References();
  if (!refs.count(road.network)) {
    const Road* first = nullptr;
    for (const auto& r : all)
      if (r.network == road.network) {
        first = &r;
        break;
      }
    if (first == &road) {
      refs[road.network] = out;
    } else {
      Ravlin::NeuralModelLoader firstLoader;
      firstLoader.maxAudioBufferSize = kBlock;
      auto ref = first->make(firstLoader, false);
      refs[road.network] = RunCold(*ref);
    }
  }
  const std::vector<float>& ref = refs[road.network];
  float peak = 1.0f, diff = 0.0f;
  for (int i = 0; i < kCheckFrames; ++i) {
    if (!std::isfinite(out[i])) return "non-finite output";
    peak = std::max(peak, std::abs(ref[i]));
    diff = std::max(diff, std::abs(out[i] - ref[i]));
  }
  largestDiff = diff;
  if (diff > road.tolerance * peak) {
    char text[160];
    std::snprintf(text, sizeof text, "differs from the first road by %.3g (peak %.3g)", diff, peak);
    return text;
  }
  return {};
}

void FmaPeak(benchmark::State& state) {
  for (auto _ : state) g_peakFlops = vek_bench::MeasureFmaPeakFlops();
  state.counters["peak_GFLOPs"] = g_peakFlops * 1e-9;
}

void RunRoad(benchmark::State& state, const Road& road, const std::vector<Road>* all) {
  double diff = 0.0;
  const std::string problem = CheckRoad(road, *all, diff);
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = kBlock;
  auto model = road.make(loader, true);  // prewarmed, as the engine loads it
  std::vector<float> in(Input().begin(), Input().begin() + kBlock), out(kBlock);
  for (auto _ : state) {
    model->Process(in.data(), out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double samples = static_cast<double>(state.iterations()) * kBlock;
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
  state.counters["rt_48k"] = benchmark::Counter(samples / 48000.0, benchmark::Counter::kIsRate);
  state.counters["GFLOPs"] = benchmark::Counter(samples * road.flopsPerSample * 1e-9, benchmark::Counter::kIsRate);
  state.counters["max_diff"] = diff;  // cold-start output against the network's first road
  if (g_peakFlops > 0.0) {
    state.counters["peak_share"] =
        benchmark::Counter(samples * road.flopsPerSample / g_peakFlops, benchmark::Counter::kIsRate);
  }
}

// Console output as usual, and each road's per-repetition rates kept for the
// summary table (or, with --benchmark_report_aggregates_only, its medians).
class SummaryReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, std::vector<double>> rates, shares;
  std::vector<std::string> order;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const auto it = run.counters.find("samples_per_s");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      if (!rates.count(name)) order.push_back(name);
      if (median) {  // stands for the repetitions when they are not reported one by one
        if (!rates[name].empty()) continue;
        rates[name].clear(), shares[name].clear();
      }
      rates[name].push_back(it->second.value);
      const auto share = run.counters.find("peak_share");
      shares[name].push_back(share == run.counters.end() ? 0.0 : share->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Road> roads = MakeRoads();
  benchmark::RegisterBenchmark("peak", FmaPeak)->Iterations(1)->Unit(benchmark::kMillisecond);
  for (const Road& road : roads) {
    benchmark::RegisterBenchmark((road.network + "/" + road.road).c_str(), RunRoad, road, &roads)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-28s %14s %10s %10s %12s\n", "road (block 64, medians)", "samples/s", "rt_48k", "peak", "vs first");
  std::map<std::string, double> first;
  for (const std::string& name : reporter.order) {
    const std::string network = name.substr(0, name.find('/'));
    const double rate = Median(reporter.rates[name]);
    if (!first.count(network)) first[network] = rate;
    std::printf("%-28s %14.0f %10.1f %9.1f%% %12.2f\n", name.c_str(), rate, rate / 48000.0,
                100.0 * Median(reporter.shares[name]), rate / first[network]);
  }
  return 0;
}
