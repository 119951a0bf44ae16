// The model interface every loaded model is used and deleted through, and the
// implementation bases that the concrete families derive from.
//
// Lifecycle: load (allocates, may throw) -> SetMaxAudioBufferSize (sizes
// buffers) -> Prewarm -> Process per block (audio thread; never throws).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Ravlin {

class NeuralModelLoader;

// Which implementation family runs a model.
enum class EModelLoadMode : int32_t {
  Internal = 0,  // the engine's own WaveNet and LSTM models
  Lamina = 1,    // the layer library
  VEK = 2,       // the model core
};

class NeuralModel {
public:
  virtual ~NeuralModel() = default;
  virtual EModelLoadMode GetLoadMode() { return EModelLoadMode::Internal; }
  virtual bool HasQualityScaling() { return false; }
  virtual float GetQualityScaleFactor() { return 1.0f; }
  virtual bool IsQualityChangeRealtimeSafe(float factor) { (void)factor; return true; }
  virtual void SetQualityScaleFactor(float factor) { (void)factor; }
  virtual bool IsStatic() { return false; }
  // Largest block, in frames, that Process will be given. May allocate.
  virtual void SetMaxAudioBufferSize(int frames) { (void)frames; }
  virtual float GetRecommendedInputDBAdjustment() { return referenceInputLevelDBu - modelInputLevelDBu; }
  virtual float GetRecommendedOutputDBAdjustment() { return -18.0f - modelLoudnessDB; }
  virtual float GetSampleRate() { return sampleRate; }
  virtual int GetReceptiveFieldSize() { return -1; }
  virtual std::string GetModelVersion() { return modelVersion; }
  // Value text of the first metadata pair whose key matches exactly, or "".
  virtual std::string GetMetadata(const std::string key);
  // One mono block; input and output are distinct buffers. Audio thread.
  virtual void Process(float* input, float* output, size_t numFrames) { (void)input; (void)output; (void)numFrames; }
  virtual void Prewarm() {}

  float referenceInputLevelDBu = 12.0f;
  float modelInputLevelDBu = 12.0f;
  float modelOutputLevelDBu = 12.0f;
  float modelLoudnessDB = -18.0f;
  float sampleRate = 48000.0f;
  std::string modelVersion;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Implementation base of every concrete model.
class NeuralModelImpl : public NeuralModel {
public:
  NeuralModelImpl() = default;
  NeuralModelImpl(const NeuralModelImpl&) = delete;
  NeuralModelImpl& operator=(const NeuralModelImpl&) = delete;

  // Reads "version", "metadata" and "sample_rate" of a core-format file.
  // Raises the JSON library's errors for a missing or non-string "version".
  void ReadVEKConfig(const nlohmann::json& doc);
  // Reads "samplerate", "in_gain" and "out_gain" of a Keras-style file; other
  // types are skipped. Raises std::runtime_error for a number beyond the float
  // range ("Keras-style model: "<key>" is out of the single-precision range: ...").
  void ReadKerasConfig(const nlohmann::json& doc);
  // Appends the members (or elements) of a JSON value to `metadata`.
  void AddMetadata(const nlohmann::json& value);
  // Feeds floor(numSamples / blockSize) blocks of silence through Process.
  // Allocates nothing for blocks of up to 256 frames (two scratch blocks beyond).
  void Prewarm(size_t numSamples, size_t blockSize);
  using NeuralModel::Prewarm;

  NeuralModelLoader* loader = nullptr;  // non-owning; set for models built from ".vek" files
  bool prewarmed = false;
  // Estimated multiply-adds of one Prewarm (common/LoadWork.h), set by the
  // models whose prewarm the file can make long (the core's, and a composite
  // the sum of its sub-models'); 0 for the others.
  int64_t prewarmWork = 0;
};

// Abstract base of the engine's own WaveNet and LSTM models.
class InternalModel : public NeuralModelImpl {
public:
  // Builds the network from a Keras-style file; false when the layout is not taken.
  virtual bool CreateModelFromKerasJson(const nlohmann::json& doc) { (void)doc; return false; }
  // ReadVEKConfig, then CreateModelFromVEKJson.
  virtual bool LoadFromVEKJson(const nlohmann::json& doc);
  // Builds the network from a core-format file's "config" and "weights"; true or throws.
  virtual bool CreateModelFromVEKJson(const nlohmann::json& doc) = 0;
};

}  // namespace Ravlin
