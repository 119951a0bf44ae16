// The engine's own compile-time-sized LSTM: one or two LSTM layers of one
// hidden size fed one sample at a time, then a one-output dense head. Every
// size is a template constant, so the network is one allocation per load and
// Process allocates nothing.
//
// Lifecycle: CreateModel (no network) -> a load (allocates, may throw) ->
// Prewarm -> Process per block (audio thread; no allocation, no throw). There
// is no reset: the state carries over between blocks, and only a new load
// brings back an initial state, but for a state that is no longer finite
// (after a NaN or an infinity came in), which Prewarm and
// SetMaxAudioBufferSize restart from the initial state of the file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "frontend/ModelDefinitions.h"
#include "frontend/NeuralModel.h"
#include "frontend/NeuralModelLoader.h"
#include "internal/lstm/LSTMKernels.h"
#include "internal/lstm/LSTMStep.h"
#include "internal/lstm/LSTMWeights.h"

namespace Ravlin {

namespace detail {
// The fixed-size storage of the compile-time LSTM. Eigen aligns a fixed-size
// matrix to 16, 32 or 64 bytes as its unit is compiled with SSE, AVX or
// AVX-512, which would give these classes another layout in a host built
// with other flags than the library; storage that Eigen does not align, each
// member on a 64-byte boundary, has one layout everywhere (the steps load
// and store unaligned).
template <int Rows, int Cols>
using LSTMStorage = Eigen::Matrix<float, Rows, Cols, Eigen::DontAlign>;
}  // namespace detail

// One LSTM layer with I inputs and H units.
template <int InputSize, int HiddenSize>
class LSTMLayerT {
public:
  static constexpr int I = InputSize;
  static constexpr int H = HiddenSize;
  static constexpr int Gates = 4 * HiddenSize;
  static constexpr int Combined = InputSize + HiddenSize;

  LSTMLayerT() {
    step = detail::LSTMLayerStepFor(I, H);
    gateMatrix.setZero();
    gateBias.setZero();
    combined.setZero();
    gates.setZero();
    cell.setZero();
    initialHidden.setZero();
    initialCell.setZero();
  }

  // One step on I input floats: the step of the library's kernel copy for
  // this CPU (compiled for these sizes), so that the step's code is the
  // library's whatever flags compile this header. Allocates nothing.
  void Process(const float* input) {
    std::copy(input, input + I, combined.data());
    step(gateMatrix.data(), gateBias.data(), combined.data(), gates.data(), cell.data(), I, H);
  }

  // Keras-style weights (lengths checked by the caller): kernel row j (input
  // j) becomes column j, recurrent row k column I + k; the state is zeroed.
  void SetWeights(const LSTMLayerDef& def) {
    for (int j = 0; j < I; ++j) {
      std::copy_n(def.kernel.data() + size_t(j) * Gates, Gates, gateMatrix.col(j).data());
    }
    for (int k = 0; k < H; ++k) {
      std::copy_n(def.recurrentKernel.data() + size_t(k) * Gates, Gates, gateMatrix.col(I + k).data());
    }
    std::copy_n(def.bias.data(), Gates, gateBias.data());
    combined.setZero();
    cell.setZero();
    initialHidden.setZero();
    initialCell.setZero();
  }

  // Core-format stream (length checked by the caller): the gate matrix row by
  // row, the gate bias, the initial hidden state, the initial cell state.
  void ReadWeightStream(const float*& it) {
    for (int r = 0; r < Gates; ++r) {
      for (int c = 0; c < Combined; ++c) gateMatrix(r, c) = *it++;
    }
    for (int r = 0; r < Gates; ++r) gateBias(r) = *it++;
    for (int k = 0; k < H; ++k) combined(I + k) = *it++;
    for (int k = 0; k < H; ++k) cell(k) = *it++;
    initialHidden = combined.template tail<H>();
    initialCell = cell;
  }

  const float* Hidden() const { return combined.data() + I; }

  bool StateIsFinite() const { return combined.template tail<H>().allFinite() && cell.allFinite(); }
  void RestartState() {
    combined.template tail<H>() = initialHidden;
    cell = initialCell;
  }

  alignas(64) detail::LSTMStorage<Gates, Combined> gateMatrix;  // 4H x (I + H), column-major; column I + k: hidden unit k
  alignas(64) detail::LSTMStorage<Gates, 1> gateBias;
  alignas(64) detail::LSTMStorage<Combined, 1> combined;  // the I input slots, then the hidden state
  alignas(64) detail::LSTMStorage<Gates, 1> gates;        // pre-activations of the last step
  alignas(64) detail::LSTMStorage<HiddenSize, 1> cell;
  alignas(64) detail::LSTMStorage<HiddenSize, 1> initialHidden;  // as the weights gave them (zeros for Keras-style ones)
  alignas(64) detail::LSTMStorage<HiddenSize, 1> initialCell;
  detail::LSTMLayerStep step = nullptr;
};

// The network: a first layer on the audio sample, NumLayers - 1 further
// layers on the hidden state before them, a dense head on the last one.
template <int NumLayers, int HiddenSize>
class LSTMModelT {
public:
  static_assert(NumLayers >= 1 && HiddenSize >= 1);

  LSTMModelT() : furtherLayers(NumLayers - 1) { headWeights.setZero(); }

  float Step(float sample) {
    firstLayer.Process(&sample);
    const float* hidden = firstLayer.Hidden();
    for (auto& layer : furtherLayers) {
      layer.Process(hidden);
      hidden = layer.Hidden();
    }
    return detail::LSTMHead(headWeights.data(), hidden, headBias, HiddenSize);
  }

  // When a layer's state holds a NaN or an infinity, every layer starts again
  // from its initial state; answers whether that happened. Allocates nothing.
  bool RestartNonFiniteState() {
    bool finite = firstLayer.StateIsFinite();
    for (const auto& layer : furtherLayers) finite = finite && layer.StateIsFinite();
    if (finite) return false;
    firstLayer.RestartState();
    for (auto& layer : furtherLayers) layer.RestartState();
    return true;
  }

  LSTMLayerT<1, HiddenSize> firstLayer;
  std::vector<LSTMLayerT<HiddenSize, HiddenSize>> furtherLayers;
  alignas(64) detail::LSTMStorage<HiddenSize, 1> headWeights;  // weight k: hidden unit k of the last layer
  float headBias = 0.0f;
};

template <int NumLayers, int HiddenSize>
class InternalLSTMModelT : public InternalModel {
public:
  using Network = LSTMModelT<NumLayers, HiddenSize>;

  ~InternalLSTMModelT() override = default;

  bool IsStatic() override { return true; }
  // Nothing to size: the model has no block limit. A state that is no longer
  // finite restarts and is prewarmed again.
  void SetMaxAudioBufferSize(int size) override {
    (void)size;
    if (network && network->RestartNonFiniteState()) NeuralModelImpl::Prewarm(2048, 64);
  }

  // One step per sample; output n is written after input n is read, so the
  // two may be the same buffer. Silence without a loaded network. Audio thread.
  void Process(float* input, float* output, size_t numSamples) override {
    if (!network) {
      std::fill(output, output + numSamples, 0.0f);
      return;
    }
    for (size_t n = 0; n < numSamples; ++n) output[n] = network->Step(input[n]);
  }

  // 2048 zero samples in blocks of 64 from the loaded state (restarted first
  // when it is no longer finite). Allocates nothing.
  void Prewarm() override {
    if (network) network->RestartNonFiniteState();
    NeuralModelImpl::Prewarm(2048, 64);
  }

  // Core-format "LSTM" file: "config" must be present (its content is not
  // read); "weights" must hold at least the stream of this shape, surplus
  // floats are ignored.
  // The previous network is freed first; the new one is installed only once
  // it is fully loaded, so a failed load leaves none.
  bool CreateModelFromVEKJson(const nlohmann::json& doc) override {
    network.reset();
    auto fresh = std::make_unique<Network>();
    (void)doc.at("config");
    const size_t needed = detail::LSTMStreamCount(NumLayers, HiddenSize);
    const std::vector<float> weights = detail::ReadLSTMStream(doc, needed, NumLayers, HiddenSize);
    const float* it = weights.data();
    fresh->firstLayer.ReadWeightStream(it);
    for (auto& layer : fresh->furtherLayers) layer.ReadWeightStream(it);
    for (int k = 0; k < HiddenSize; ++k) fresh->headWeights(k) = *it++;
    fresh->headBias = *it++;
    network = std::move(fresh);
    // A host may load the model directly, without a loader behind it.
    if (loader != nullptr) SetMaxAudioBufferSize(loader->maxAudioBufferSize);
    return true;
  }

  // Keras-style LSTM stack; false for a layout this shape does not run
  // (including fewer "lstm" entries than NumLayers). Further "lstm" entries
  // beyond NumLayers are read but unused.
  bool CreateModelFromKerasJson(const nlohmann::json& doc) override {
    network.reset();
    LSTMDef def;
    float headBias = 0.0f;
    if (!detail::ParseKerasLSTMStack(doc, HiddenSize, def, headBias)) return false;
    if (def.layers.size() < size_t(NumLayers)) return false;
    detail::CheckKerasLSTMStack(def, NumLayers, HiddenSize);
    auto fresh = std::make_unique<Network>();
    std::copy_n(def.headWeights.data(), HiddenSize, fresh->headWeights.data());
    fresh->headBias = headBias;
    fresh->firstLayer.SetWeights(def.layers[0]);
    for (size_t i = 0; i < fresh->furtherLayers.size(); ++i) fresh->furtherLayers[i].SetWeights(def.layers[i + 1]);
    network = std::move(fresh);
    return true;
  }

  static std::vector<float> FlattenWeights(const nlohmann::json& value) { return Ravlin::FlattenWeights(value); }

  std::unique_ptr<Network> network;  // null until a load builds one
};

template <int NumLayers, int HiddenSize>
class InternalLSTMDefinitionT : public InternalLSTMDefinitionBase {
public:
  InternalModel* CreateModel() override { return new InternalLSTMModelT<NumLayers, HiddenSize>(); }
  size_t GetNumLayers() override { return NumLayers; }
  size_t GetHiddenSize() override { return HiddenSize; }
};

}  // namespace Ravlin
