// The model loader: one model file in, a ready NeuralModel out.
//
// It is also the settings record of the models it builds: every model built
// from a ".vek" file keeps a pointer to it and reads these fields while it
// loads, so the loader must outlive every load it serves.
#pragma once

#include <filesystem>
#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#include "frontend/NeuralModel.h"

namespace Ravlin {

class NeuralModelLoader {
public:
  EModelLoadMode lstmLoadMode = EModelLoadMode::Internal;
  EModelLoadMode waveNetLoadMode = EModelLoadMode::Internal;
  int32_t submodelPrewarmMode = 0;  // 1: a scalable composite prewarms only its active sub-model
  float referenceInputLevelDBu = 12.0f;
  int32_t maxAudioBufferSize = 128;
  float qualityScaleFactor = 1.0f;

  bool SupportsWaveNetLoadMode(EModelLoadMode mode) { return mode != EModelLoadMode::Lamina; }
  bool SupportsLSTMLoadMode(EModelLoadMode mode) { (void)mode; return true; }

  // Null for a path that does not exist, an unknown extension, or a file no
  // family takes; everything else that goes wrong is raised. The caller owns
  // the returned model.
  NeuralModel* CreateFromFile(const std::filesystem::path path, bool prewarm);
  NeuralModel* CreateFromStream(std::istream& stream, const std::filesystem::path extension, bool prewarm);
  NeuralModel* CreateFromJson(nlohmann::json doc, const std::filesystem::path extension, bool prewarm);
};

// True for core-format versions 0.5.5 and later.
bool VEKIsA2(std::string version);

}  // namespace Ravlin
