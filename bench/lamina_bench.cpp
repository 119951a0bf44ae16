// Frames per second of the layer library's recurrent models: a 1 -> 16 GRU or
// LSTM followed by a 16 -> 1 dense layer, with each maths provider. One
// iteration runs a 4096-frame block through Model::forward, frame by frame, as
// the adapter does; "realtime" is frames/s divided by 48000.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/FastMath.h"
#include "lamina/LSTMKernel.h"
#include "lamina/Lamina.h"

namespace {

constexpr int kHidden = 16;
constexpr int kBlock = 4096;

// Deterministic weights in [-scale, scale).
std::vector<std::vector<float>> randomRows(uint32_t& seed, int rows, int cols, float scale) {
  std::vector<std::vector<float>> out(rows, std::vector<float>(cols));
  for (auto& row : out)
    for (float& v : row) {
      seed = seed * 1664525u + 1013904223u;
      v = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
  return out;
}

void addHead(Lamina::Model<float>& model, uint32_t& seed) {
  auto* dense = new Lamina::Dense<float>(kHidden, 1);
  model.addLayer(dense);
  dense->setWeights(randomRows(seed, 1, kHidden, 0.3f));
  dense->setBias(randomRows(seed, 1, 1, 0.1f)[0]);
}

template <typename Provider>
std::unique_ptr<Lamina::Model<float>> makeGru() {
  uint32_t seed = 1;
  auto model = std::make_unique<Lamina::Model<float>>(1);
  auto* gru = new Lamina::GRULayer<float, Provider>(1, kHidden);
  model->addLayer(gru);
  gru->setInputWeights(randomRows(seed, 1, 3 * kHidden, 0.5f));
  gru->setRecurrentWeights(randomRows(seed, kHidden, 3 * kHidden, 0.25f));
  gru->setBiasWeights(randomRows(seed, 2, 3 * kHidden, 0.1f));
  addHead(*model, seed);
  model->reset();
  return model;
}

template <typename Provider>
std::unique_ptr<Lamina::Model<float>> makeLstm() {
  uint32_t seed = 2;
  auto model = std::make_unique<Lamina::Model<float>>(1);
  auto* lstm = new Lamina::LSTMLayer<float, Provider>(1, kHidden);
  model->addLayer(lstm);
  lstm->setInputWeights(randomRows(seed, 1, 4 * kHidden, 0.5f));
  lstm->setRecurrentWeights(randomRows(seed, kHidden, 4 * kHidden, 0.25f));
  lstm->setBiasWeights(randomRows(seed, 1, 4 * kHidden, 0.1f)[0]);
  addHead(*model, seed);
  model->reset();
  return model;
}

void runModel(benchmark::State& state, Lamina::Model<float>& model) {
  std::vector<float> input(kBlock), output(kBlock);
  for (int i = 0; i < kBlock; ++i) input[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) output[i] = model.forward(&input[i]);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(kBlock) / 48000.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GRU16Dense_Fast(benchmark::State& state) {
  auto model = makeGru<Ravlin::FastMathsProvider>();
  runModel(state, *model);
}
void BM_GRU16Dense_Default(benchmark::State& state) {
  auto model = makeGru<Lamina::DefaultMathsProvider>();
  runModel(state, *model);
}
void BM_LSTM16Dense_Fast(benchmark::State& state) {
  auto model = makeLstm<Ravlin::FastMathsProvider>();
  runModel(state, *model);
}
void BM_LSTM16Dense_Default(benchmark::State& state) {
  auto model = makeLstm<Lamina::DefaultMathsProvider>();
  runModel(state, *model);
}

// Latency of one link of a dependency chain x <- T(0.75 x + 0.1), with T the
// layer library's clamped tanh or sigmoid or the engine's fast tanh or
// sigmoid, on one vector register: an LSTM step has two such links (a gate's
// sigmoid, then tanh(c)) between its gate product and its new hidden state, so
// twice the difference of the tanh rows is what the layer library's
// approximation adds to a step over the engine's own. Nanoseconds per link.
template <typename Link>
void runChain(benchmark::State& state, Link link) {
  namespace ei = Eigen::internal;
  using Packet = Lamina::detail::FloatPacket;
  constexpr int kLinks = 1024;
  Packet x = ei::pset1<Packet>(0.3f);
  const Packet a = ei::pset1<Packet>(0.75f), b = ei::pset1<Packet>(0.1f);
  for (auto _ : state) {
    for (int i = 0; i < kLinks; ++i) x = link(ei::pmadd(x, a, b));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * kLinks);
  state.counters["ns_per_link"] =
      benchmark::Counter(double(kLinks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

using ChainPacket = Lamina::detail::FloatPacket;
void BM_Chain_FmaOnly(benchmark::State& state) {
  runChain(state, [](const ChainPacket& x) { return x; });
}
void BM_Chain_ClampedTanh(benchmark::State& state) {
  runChain(state, [](const ChainPacket& x) { return Lamina::detail::clampedTanh(x); });
}
void BM_Chain_ClampedSigmoid(benchmark::State& state) {
  runChain(state, [](const ChainPacket& x) { return Lamina::detail::tanhSigmoid(x); });
}
void BM_Chain_FastMathTanh(benchmark::State& state) {
  runChain(state, [](const ChainPacket& x) { return Ravlin::FastMath::TanhPacket(x); });
}
void BM_Chain_FastMathSigmoid(benchmark::State& state) {
  namespace ei = Eigen::internal;
  runChain(state, [](const ChainPacket& x) {
    const ChainPacket half = ei::pset1<ChainPacket>(0.5f);
    return ei::pmul(ei::padd(Ravlin::FastMath::TanhPacket(ei::pmul(x, half)), ei::pset1<ChainPacket>(1.0f)), half);
  });
}

}  // namespace

BENCHMARK(BM_Chain_FmaOnly);
BENCHMARK(BM_Chain_ClampedTanh);
BENCHMARK(BM_Chain_ClampedSigmoid);
BENCHMARK(BM_Chain_FastMathTanh);
BENCHMARK(BM_Chain_FastMathSigmoid);
BENCHMARK(BM_GRU16Dense_Fast);
BENCHMARK(BM_GRU16Dense_Default);
BENCHMARK(BM_LSTM16Dense_Fast);
BENCHMARK(BM_LSTM16Dense_Default);
