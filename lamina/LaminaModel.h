// The layer library behind the model interface: a Lamina::Model run once per
// sample.
//
// Lifecycle: construct (empty) -> LoadFromKerasJson or LoadFromVEKJson
// (allocates, may throw) -> Prewarm -> Process per block (audio thread;
// allocates nothing, throws nothing). Without a network (never loaded, or the
// last load was refused or failed) Process writes silence and Prewarm does
// nothing.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "frontend/NeuralModel.h"

namespace Ravlin {
struct FastMathsProvider;
}  // namespace Ravlin

namespace Lamina {
template <typename T>
class Model;
template <typename T>
class Dense;
template <typename T, typename MathsProvider>
class LSTMLayer;
}  // namespace Lamina

namespace Ravlin {

class LaminaModel : public NeuralModelImpl {
public:
  // ReadKerasConfig, then CreateModelFromKerasJson.
  virtual bool LoadFromKerasJson(const nlohmann::json& doc);
  // Builds the network from a Keras-style layer list; false when the reader
  // refuses the file or the network cannot run.
  virtual bool CreateModelFromKerasJson(const nlohmann::json& doc) = 0;
  // ReadVEKConfig, then CreateModelFromVEKJson.
  virtual bool LoadFromVEKJson(const nlohmann::json& doc);
  // Builds an LSTM stack with a dense head from a core-format "LSTM" file;
  // true, or raises.
  virtual bool CreateModelFromVEKJson(const nlohmann::json& doc) = 0;
};

class LaminaModelDyn : public LaminaModel {
public:
  LaminaModelDyn();
  ~LaminaModelDyn() override;

  EModelLoadMode GetLoadMode() override { return EModelLoadMode::Lamina; }
  // One pass through every layer per sample; no block limit.
  void Process(float* input, float* output, size_t numFrames) override;
  // 2048 passes of silence; the results are dropped. A network whose
  // recurrent state is no longer finite (after a NaN or an infinity came in)
  // is reset first, as a load leaves it.
  void Prewarm() override;
  // Nothing to size (no block limit); a state that is no longer finite is
  // reset and prewarmed again.
  void SetMaxAudioBufferSize(int frames) override;
  using NeuralModelImpl::Prewarm;

  // Both raise std::runtime_error for a network whose prewarm's work is above
  // the load bound of common/LoadWork.h.
  bool CreateModelFromKerasJson(const nlohmann::json& doc) override;
  bool CreateModelFromVEKJson(const nlohmann::json& doc) override;

  // The network held, or null.
  const Lamina::Model<float>* GetNetwork() const { return model.get(); }
  // Whether Process runs the network's LSTM and dense layers as one loop.
  bool RunsFused() const { return fusedLstm != nullptr; }

private:
  // The one check every load ends with. Installs a network, replacing
  // (destroying) the one held: kept and reset when it can run here (at least
  // one layer, the first taking one input per sample, the last giving an
  // output), otherwise destroyed as well. Answers whether the adapter now
  // holds a network.
  // Also looks for the fused shape below.
  bool SetNetwork(std::unique_ptr<Lamina::Model<float>> network);
  // Destroys the network held and forgets its fused shape.
  void DropNetwork();
  // Resets a network whose recurrent state is not finite; answers whether it did.
  bool RestartNonFiniteState();

  std::unique_ptr<Lamina::Model<float>> model;
  // Set when the network is exactly an LSTM layer on one input (the fast
  // provider) followed by a dense layer of one output: then Process runs
  // both in one loop (LSTMLayer::stepsWithHead), with the bits of the two
  // layers' forwards. Both point into `model`.
  Lamina::LSTMLayer<float, FastMathsProvider>* fusedLstm = nullptr;
  const Lamina::Dense<float>* fusedHead = nullptr;
};

}  // namespace Ravlin
