// The compile-time-sized WaveNets: two layer arrays of non-gated tanh layers
// with kernel size 3 and the model input as the one-row condition, for the
// registered (channels, head size) layouts (16, 8), (12, 6), (8, 4), (4, 2).
//
// Each layer keeps a linear history (1600 columns plus its look-back) and a
// write position; a chunk of at most 64 frames runs through the layers in
// order, each writing its residual output into the next layer's history. The
// write positions start staggered by 64 (k + 1) columns from the end (k
// numbering the layers over both arrays), so the rewinds, one copy of the
// look-back every 25 full chunks per layer, fall into different chunks.
//
// Lifecycle: CreateModel (no network) -> CreateModelFromVEKJson (builds the
// network on the heap; allocates, may throw) -> Prewarm -> Process per block.
// Process and Prewarm allocate nothing and never throw.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/Simd.h"

#include "common/JsonNumbers.h"
#include "frontend/ModelDefinitions.h"
#include "frontend/NeuralModel.h"
#include "frontend/NeuralModelLoader.h"
#include "internal/wavenet/WaveNetLayerT.h"

namespace Ravlin {

template <int InputSize, int ConditionSize, int HeadSize, int NumChannels, int KernelSize, typename Dilations,
          bool HasHeadBias>
class WaveNetLayerArrayT;

template <int InputSize, int ConditionSize, int HeadSize, int NumChannels, int KernelSize, bool HasHeadBias,
          int... Dilation>
class WaveNetLayerArrayT<InputSize, ConditionSize, HeadSize, NumChannels, KernelSize,
                         std::integer_sequence<int, Dilation...>, HasHeadBias> {
public:
  static constexpr int kInputSize = InputSize;
  static constexpr int kNumChannels = NumChannels;
  static constexpr int kHeadSize = HeadSize;
  static constexpr size_t kNumLayers = sizeof...(Dilation);
  static constexpr int kReceptiveField = (((KernelSize - 1) * Dilation) + ...);
  static constexpr size_t kWeightCount =
      static_cast<size_t>(NumChannels) * InputSize +
      kNumLayers * (static_cast<size_t>(KernelSize) * NumChannels * NumChannels + NumChannels +
                    static_cast<size_t>(NumChannels) * ConditionSize + NumChannels * NumChannels + NumChannels) +
      static_cast<size_t>(HeadSize) * NumChannels + (HasHeadBias ? HeadSize : 0);

  using Layers = std::tuple<WaveNetLayerT<ConditionSize, NumChannels, KernelSize, Dilation>...>;
  using Output = detail::WaveNetStorage<NumChannels, 64>;
  using HeadOutput = detail::WaveNetStorage<HeadSize, 64>;

  WaveNetLayerArrayT() = default;
  WaveNetLayerArrayT(const WaveNetLayerArrayT&) = delete;
  WaveNetLayerArrayT& operator=(const WaveNetLayerArrayT&) = delete;

  // Gives layer k (numbered from `first` over the whole network) its initial
  // write position, width - 64 (k + 1); returns the next number.
  size_t StaggerWritePositions(size_t first) {
    ForEachLayer([&](auto& layer, auto) {
      layer.writePos = static_cast<size_t>(layer.kHistoryWidth) - kWaveNetChunk * (first + 1);
      ++first;
    });
    return first;
  }

  // Stream order: rechannel, per layer (taps, bias, mixin, 1x1, 1x1 bias),
  // head rechannel, head bias.
  void SetWeights(std::vector<float>::const_iterator& it) {
    rechannel.SetWeights(it);
    ForEachLayer([&](auto& layer, auto) { layer.SetWeights(it); });
    headRechannel.SetWeights(it);
  }

  // One chunk of n frames (1..64). input: InputSize x n block (column stride
  // InputSize); condition: 1 x n row; headSum: NumChannels x 64, added to.
  template <typename In, typename CondMap, typename HeadMatrix>
  void Process(const Eigen::MatrixBase<In>& input, const Eigen::MatrixBase<CondMap>& condition,
               const Eigen::MatrixBase<HeadMatrix>& headSum, size_t numFrames) {
    auto& first = std::get<0>(layers);
    const auto n = static_cast<Eigen::Index>(numFrames);
    rechannel.Process(input.leftCols(n), first.history.middleCols(static_cast<Eigen::Index>(first.writePos), n));
    StepLayers(condition, headSum, numFrames, std::make_index_sequence<kNumLayers>{});
    auto& sum = const_cast<Eigen::MatrixBase<HeadMatrix>&>(headSum);
    headRechannel.Process(sum.leftCols(n), headOutput.leftCols(n));
  }

  // One zero-time frame with every look-back window filled, so each layer
  // holds the settled state of a constant input. Moves no write position.
  template <typename In, typename CondMap, typename HeadMatrix>
  void Prewarm(const Eigen::MatrixBase<In>& input, const Eigen::MatrixBase<CondMap>& condition,
               const Eigen::MatrixBase<HeadMatrix>& headSum) {
    auto& first = std::get<0>(layers);
    rechannel.Process(input.leftCols(1), first.history.middleCols(static_cast<Eigen::Index>(first.writePos), 1));
    PrewarmLayers(condition, headSum, std::make_index_sequence<kNumLayers>{});
    auto& sum = const_cast<Eigen::MatrixBase<HeadMatrix>&>(headSum);
    headRechannel.Process(sum.leftCols(1), headOutput.leftCols(1));
  }

  template <typename F>
  void ForEachLayer(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (f(std::get<I>(layers), std::integral_constant<size_t, I>{}), ...);
    }(std::make_index_sequence<kNumLayers>{});
  }

  Layers layers;
  DenseLayerT<InputSize, NumChannels, false> rechannel;
  DenseLayerT<NumChannels, HeadSize, HasHeadBias> headRechannel;
  alignas(64) Output layerOutput = Output::Zero();
  alignas(64) HeadOutput headOutput = HeadOutput::Zero();
  int receptiveField = kReceptiveField;

private:
  // Layer I writes the next layer's history at its write position, the last
  // layer column 0 of layerOutput.
  template <size_t I, typename CondMap, typename HeadMatrix>
  void StepLayer(const Eigen::MatrixBase<CondMap>& condition, const Eigen::MatrixBase<HeadMatrix>& headSum,
                 size_t n) {
    auto& layer = std::get<I>(layers);
    if constexpr (I + 1 < kNumLayers) {
      auto& next = std::get<I + 1>(layers);
      layer.Process(condition, headSum, next.history, next.writePos, n);
    } else {
      layer.Process(condition, headSum, layerOutput, 0, n);
    }
    layer.Advance(n);
  }

  template <typename CondMap, typename HeadMatrix, size_t... I>
  void StepLayers(const Eigen::MatrixBase<CondMap>& condition, const Eigen::MatrixBase<HeadMatrix>& headSum, size_t n,
                  std::index_sequence<I...>) {
    (StepLayer<I>(condition, headSum, n), ...);
  }

  template <size_t I, typename CondMap, typename HeadMatrix>
  void PrewarmLayer(const Eigen::MatrixBase<CondMap>& condition, const Eigen::MatrixBase<HeadMatrix>& headSum) {
    auto& layer = std::get<I>(layers);
    layer.FillLookBack();
    if constexpr (I + 1 < kNumLayers) {
      auto& next = std::get<I + 1>(layers);
      layer.Process(condition, headSum, next.history, next.writePos, 1);
    } else {
      layer.Process(condition, headSum, layerOutput, 0, 1);
    }
  }

  template <typename CondMap, typename HeadMatrix, size_t... I>
  void PrewarmLayers(const Eigen::MatrixBase<CondMap>& condition, const Eigen::MatrixBase<HeadMatrix>& headSum,
                     std::index_sequence<I...>) {
    (PrewarmLayer<I>(condition, headSum), ...);
  }
};

// The network: array 1 reads the input and adds to headSum; every later array
// reads the previous array's output and adds to its head output. The output
// is headScale times row 0 of the last head output.
template <typename... LayerArrays>
class WaveNetModelT {
public:
  using Arrays = std::tuple<LayerArrays...>;
  using First = std::tuple_element_t<0, Arrays>;
  static constexpr size_t kNumArrays = sizeof...(LayerArrays);
  static constexpr int kReceptiveField = (LayerArrays::kReceptiveField + ...);
  static constexpr size_t kWeightCount = (LayerArrays::kWeightCount + ...) + 1;
  using CondMap = Eigen::Map<const Eigen::Matrix<float, 1, Eigen::Dynamic, Eigen::RowMajor>>;

  // Zero state, staggered write positions.
  WaveNetModelT() {
    size_t k = 0;
    ForEachArray([&](auto& array, auto) { k = array.StaggerWritePositions(k); });
  }
  WaveNetModelT(const WaveNetModelT&) = delete;
  WaveNetModelT& operator=(const WaveNetModelT&) = delete;

  // Checks the count before reading anything; the last value is the head scale.
  void SetWeights(std::vector<float> weights) {
    if (weights.size() != kWeightCount) {
      throw std::runtime_error("Wrong number of weights. Expected " + std::to_string(kWeightCount) + " but got " +
                               std::to_string(weights.size()));
    }
    std::vector<float>::const_iterator it = weights.cbegin();
    ForEachArray([&](auto& array, auto) { array.SetWeights(it); });
    headScale = *it++;
  }

  // One chunk, 1 <= n <= 64. input and output may be the same array: the
  // outputs are written after every read of the chunk's input.
  void Process(const float* input, float* output, size_t n) {
    headSum.setZero();
    const CondMap condition(input, static_cast<Eigen::Index>(n));
    RunArrays(condition, n, std::make_index_sequence<kNumArrays>{});
    const auto& last = std::get<kNumArrays - 1>(layerArrays).headOutput;
    for (size_t i = 0; i < n; ++i) output[i] = headScale * last(0, static_cast<Eigen::Index>(i));
  }

  // The settled state of endless silence, one frame of work per layer.
  void Prewarm() {
    const float zero = 0.0f;
    const CondMap condition(&zero, 1);
    PrewarmArrays(condition, std::make_index_sequence<kNumArrays>{});
  }

  template <typename F>
  void ForEachArray(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (f(std::get<I>(layerArrays), std::integral_constant<size_t, I>{}), ...);
    }(std::make_index_sequence<kNumArrays>{});
  }

  int receptiveField = kReceptiveField;
  Arrays layerArrays;
  alignas(64) detail::WaveNetStorage<First::kNumChannels, 64> headSum = detail::WaveNetStorage<First::kNumChannels, 64>::Zero();
  float headScale = 0.0f;

private:
  template <size_t I>
  auto& HeadSumOf() {
    if constexpr (I == 0) {
      return headSum;
    } else {
      return std::get<I - 1>(layerArrays).headOutput;
    }
  }

  template <size_t... I>
  void RunArrays(const CondMap& condition, size_t n, std::index_sequence<I...>) {
    (
        [&] {
          auto& array = std::get<I>(layerArrays);
          if constexpr (I == 0) {
            array.Process(condition, condition, HeadSumOf<I>(), n);
          } else {
            array.Process(std::get<I - 1>(layerArrays).layerOutput, condition, HeadSumOf<I>(), n);
          }
        }(),
        ...);
  }

  template <size_t... I>
  void PrewarmArrays(const CondMap& condition, std::index_sequence<I...>) {
    (
        [&] {
          auto& array = std::get<I>(layerArrays);
          if constexpr (I == 0) {
            array.Prewarm(condition, condition, HeadSumOf<I>());
          } else {
            array.Prewarm(std::get<I - 1>(layerArrays).layerOutput, condition, HeadSumOf<I>());
          }
        }(),
        ...);
  }
};

using StdDilationsT = std::integer_sequence<int, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512>;
using LiteDilationsT = std::integer_sequence<int, 1, 2, 4, 8, 16, 32, 64>;
using LiteDilations2T = std::integer_sequence<int, 128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512>;

// The network of a registered layout: 16 channels use the standard dilations
// in both arrays, the smaller layouts the two lite lists.
template <int NumChannels, int HeadSize>
struct WaveNetLayoutT {
  using D1 = std::conditional_t<NumChannels == 16, StdDilationsT, LiteDilationsT>;
  using D2 = std::conditional_t<NumChannels == 16, StdDilationsT, LiteDilations2T>;
  using Network = WaveNetModelT<WaveNetLayerArrayT<1, 1, HeadSize, NumChannels, 3, D1, false>,
                                WaveNetLayerArrayT<NumChannels, 1, 1, HeadSize, 3, D2, true>>;
};

template <int NumChannels, int HeadSize>
class InternalWaveNetModelT : public InternalModel {
public:
  using Network = typename WaveNetLayoutT<NumChannels, HeadSize>::Network;

  ~InternalWaveNetModelT() override = default;
  bool IsStatic() override { return true; }
  // The network always works in chunks of at most 64 frames.
  void SetMaxAudioBufferSize(int size) override { (void)size; }
  // Known from the layout, so also before a load.
  int GetReceptiveFieldSize() override { return network ? network->receptiveField : Network::kReceptiveField; }

  // Chunks of min(remaining, 64) frames. A model without a loaded network
  // (never loaded, or its last load failed) outputs silence. Audio thread;
  // allocates nothing.
  void Process(float* input, float* output, size_t numSamples) override {
    if (!network) {
      std::fill_n(output, numSamples, 0.0f);
      return;
    }
    for (size_t start = 0; start < numSamples; start += kWaveNetChunk) {
      network->Process(input + start, output + start, std::min(numSamples - start, kWaveNetChunk));
    }
  }

  // Allocates nothing; does nothing without a loaded network.
  void Prewarm() override {
    if (network) network->Prewarm();
  }

  // Builds a fresh network and fills it from "weights" (exact count). The old
  // network is freed first; the new one is installed only once fully loaded,
  // so a failed load leaves no network. Reads nothing of "config" but requires it.
  bool CreateModelFromVEKJson(const nlohmann::json& doc) override {
    network.reset();
    auto fresh = std::make_unique<Network>();
    (void)doc.at("config");
    fresh->SetWeights(vek::common::json_float_list(doc.at("weights"), "weights", "WaveNet model: "));
    network = std::move(fresh);
    if (loader) SetMaxAudioBufferSize(loader->maxAudioBufferSize);
    return true;
  }

  std::unique_ptr<Network> network;
};

template <int NumChannels, int HeadSize>
class InternalWaveNetDefinitionT : public InternalWaveNetDefinitionBase {
public:
  InternalModel* CreateModel() override { return new InternalWaveNetModelT<NumChannels, HeadSize>(); }
  size_t GetNumChannels() override { return NumChannels; }
  size_t GetHeadSize() override { return HeadSize; }
};

static_assert(InternalWaveNetModelT<16, 8>::Network::kWeightCount == 13802);
static_assert(InternalWaveNetModelT<12, 6>::Network::kWeightCount == 6554);
static_assert(InternalWaveNetModelT<8, 4>::Network::kWeightCount == 3026);
static_assert(InternalWaveNetModelT<4, 2>::Network::kWeightCount == 842);

}  // namespace Ravlin
