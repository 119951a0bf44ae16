// Models made of several complete sub-models, one of which is active.
//
// The scalable composite runs a "SlimmableContainer" file: sub-models of
// different sizes with quality thresholds. A control thread changes the
// quality; the audio thread's Process goes to whichever sub-model is active.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "frontend/NeuralModel.h"

namespace Ravlin {

class CompositeModel : public NeuralModelImpl {
public:
  ~CompositeModel() override;
  // Forwarded to every sub-model so any of them can take over a block of that
  // size. When one refuses, those already sized go back to the last size
  // that every sub-model took, and the refusal is passed on.
  void SetMaxAudioBufferSize(int frames) override;
  // One atomic read, then the active sub-model's Process; nothing when none is active.
  void Process(float* input, float* output, size_t numFrames) override;
  // Mode 1: the active sub-model only; otherwise every sub-model. Flags each one prewarmed.
  void Prewarm() override;

  std::vector<NeuralModelImpl*> models;  // owned; deleted in index order
  std::atomic<int32_t> activeModelIndex{-1};
  int32_t submodelPrewarmMode = 0;
  // The size every sub-model was last given (the loader's when it built
  // them); -1 when not known.
  int32_t lastMaxAudioBufferSize = -1;
};

class ScalableCompositeModel : public CompositeModel {
public:
  ~ScalableCompositeModel() override = default;
  EModelLoadMode GetLoadMode() override { return EModelLoadMode::VEK; }
  bool HasQualityScaling() override { return true; }
  float GetQualityScaleFactor() override { return qualityScaleFactor.load(std::memory_order_acquire); }
  // True when the change needs no prewarm on the calling thread.
  bool IsQualityChangeRealtimeSafe(float factor) override;
  // Publishes the newly selected sub-model; in mode 1 prewarms it first time (not real-time safe then).
  void SetQualityScaleFactor(float factor) override;
  // Loads every sub-model of the file through the loader.
  virtual bool CreateModelFromVEKJson(const nlohmann::json& doc);

  // Appends a sub-model (taking ownership) with its threshold.
  void AddModel(float maxValue, NeuralModelImpl* model);

  std::atomic<float> qualityScaleFactor{1.0f};
  std::vector<std::pair<float, int32_t>> qualityThresholds;  // sorted by max value, ascending

private:
  int32_t SelectIndex(float factor) const;
};

}  // namespace Ravlin
