// The engine's own run-time-sized LSTM: any number of LSTM layers of one
// hidden size fed one sample at a time, then a one-output dense head. Sizes
// are read from the file; every buffer is allocated when the network is
// built, and Process allocates nothing (the product accumulates straight into
// each layer's gate vector, which is reused from step to step).
//
// Lifecycle as for the compile-time-sized model: built without a network, a
// load (allocates, may throw), Prewarm, Process per block (audio thread).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "frontend/NeuralModel.h"
#include "internal/lstm/LSTMKernels.h"
#include "internal/lstm/LSTMWeights.h"

namespace Ravlin {

class LSTMLayer {
public:
  LSTMLayer(size_t inputSize, size_t hiddenSize);

  // One step on inputSize floats. Allocates nothing.
  void Process(const float* input);
  // Keras-style weights (lengths checked by the caller); zeroes the state.
  void SetWeights(const LSTMLayerDef& def);
  // Core-format stream (length checked by the caller): gate matrix row by
  // row, gate bias, initial hidden state, initial cell state.
  void ReadWeightStream(const float*& it);
  const float* Hidden() const { return combined.data() + hiddenStatePosition; }
  bool StateIsFinite() const;
  // The hidden and cell state as the weights gave them. Allocates nothing.
  void RestartState();

  size_t inputSize;
  size_t hiddenSize;
  size_t combinedSize;       // I + H
  size_t gateCount;          // 4H
  Eigen::MatrixXf gateMatrix;  // 4H x (I + H), column-major; column I + k: hidden unit k
  Eigen::VectorXf gateBias;    // 4H
  Eigen::VectorXf combined;    // the I input slots, then the hidden state
  Eigen::VectorXf gates;       // 4H pre-activations of the last step
  Eigen::VectorXf cell;        // H
  Eigen::VectorXf initialHidden;  // H, as the weights gave it (zeros for Keras-style ones)
  Eigen::VectorXf initialCell;    // H
  size_t inputGatePosition;
  size_t forgetGatePosition;
  size_t cellCandidatePosition;
  size_t outputGatePosition;
  size_t hiddenStatePosition;  // I
  detail::LSTMLayerStep step;  // picked for the sizes when the layer is built
};

class LSTMModel {
public:
  // numLayers >= 1 layers of hiddenSize units, the first on one input; all
  // values zero. Allocates.
  LSTMModel(size_t numLayers, size_t hiddenSize);

  float Step(float sample);
  // When a layer's state holds a NaN or an infinity, every layer starts again
  // from its initial state; answers whether that happened. Allocates nothing.
  bool RestartNonFiniteState();

  size_t numLayers;
  size_t lastLayer;  // numLayers - 1; the head reads this layer
  size_t hiddenSize;
  std::vector<LSTMLayer> layers;
  Eigen::VectorXf headWeights;  // H
  float headBias = 0.0f;
};

class InternalLSTMModelDyn : public InternalModel {
public:
  ~InternalLSTMModelDyn() override = default;

  // Nothing to size: the model has no block limit. A state that is no longer
  // finite restarts and is prewarmed again.
  void SetMaxAudioBufferSize(int size) override;
  // One step per sample; input and output may be the same buffer. Needs a
  // loaded network. Audio thread: allocates nothing.
  void Process(float* input, float* output, size_t numSamples) override;
  // 2048 zero samples in blocks of 64 from the loaded state (restarted first
  // when it is no longer finite). Allocates nothing.
  void Prewarm() override;
  static constexpr int64_t kPrewarmSamples = 2048;
  // Core-format "LSTM" file: "config" "num_layers" and "hidden_size", then the
  // weight stream; sizes, the weight count and the prewarm's work (the load
  // bound of common/LoadWork.h) are checked before the network is built.
  bool CreateModelFromVEKJson(const nlohmann::json& doc) override;
  // Keras-style LSTM stack: as many layers as there are "lstm" entries, of the
  // first entry's hidden size; false for a layout this model does not run.
  bool CreateModelFromKerasJson(const nlohmann::json& doc) override;

  static std::vector<float> FlattenWeights(const nlohmann::json& value) { return Ravlin::FlattenWeights(value); }

  std::unique_ptr<LSTMModel> network;  // null until a load builds one
};

}  // namespace Ravlin
