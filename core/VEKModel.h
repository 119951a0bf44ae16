// Ravlin::VEKModel: one core model (a mono vek::DSP) behind the front end's
// model interface.
#pragma once

#include <cstdint>
#include <memory>

#include "core/dsp.h"
#include "frontend/NeuralModel.h"

namespace Ravlin {

class VEKModel : public NeuralModelImpl {
public:
  // Switches the core's tanh and LSTM cells to the fast tanh for the rest of
  // the process (vek::activations::Activation::enable_fast_tanh).
  VEKModel();
  ~VEKModel() override = default;

  // The construction sequence after the constructor: loader settings, header,
  // core build under a prewarm-on-reset default of false, slimmable size,
  // Reset to the loader's block size, prewarm-on-reset on. Throws for a core
  // model that is not mono in and mono out. Loading thread.
  void Load(const nlohmann::json& doc, NeuralModelLoader* settings);

  EModelLoadMode GetLoadMode() override { return EModelLoadMode::VEK; }
  bool HasQualityScaling() override { return hasQualityScaling; }
  float GetQualityScaleFactor() override { return qualityScaleFactor; }
  // Hands a changed factor to a slimmable core model.
  void SetQualityScaleFactor(float factor) override;
  // Resets (and, after the load, prewarms) the core model when the size
  // changes. The core model takes a size completely or not at all, and the
  // size is recorded only once it has, so after a refusal (std::length_error
  // for a size out of range) the model runs on at its old size and a host
  // that asks for the old size again is answered at once. Allocates; must
  // not overlap Process.
  void SetMaxAudioBufferSize(int frames) override;
  int GetReceptiveFieldSize() override { return coreModel ? coreModel->GetPrewarmSamples() : -1; }
  // One input and one output channel. Audio thread; allocates nothing.
  void Process(float* input, float* output, size_t numFrames) override;
  void Prewarm() override;

  std::unique_ptr<vek::DSP> coreModel;
  int32_t lastMaxAudioBufferSize = -1;
  float qualityScaleFactor = 1.0f;
  bool hasQualityScaling = false;
};

}  // namespace Ravlin
