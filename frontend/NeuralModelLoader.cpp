/*
 * Turns a model path, stream or JSON document into a NeuralModel, choosing the implementation from
 * the file extension and the document's contents. The public entry points feed one another, from
 * path to stream to document, and CreateFromDocument makes the choice. The engine's own models
 * come in two kinds: a fixed-size definition that matches the file is tried first, and a
 * run-time-sized model takes the rest. The model under construction stays in a unique_ptr until
 * the final return, so an exception on the way frees it.
 */
#include "frontend/NeuralModelLoader.h"

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "common/JsonDocument.h"
#include "common/JsonNumbers.h"
#include "frontend/ModelDefinitions.h"
#include "frontend/ModelFamilies.h"

namespace Ravlin {

// Compares by number, not as text: "0.5.10" has patch 10 and is true, while "0.5.4" is false.
// "0.6" leaves patch at 0 but passes on its minor part. A string that does not start with a number
// stays at 0, 0, 0 and is false.
bool VEKIsA2(std::string version) {
  std::istringstream in(version);
  // major, separator, minor, separator, patch; a part that cannot be read,
  // and every part after it, stays 0.
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      char sep = 0;
      if (!(in >> sep)) break;
    }
    // A failed read can still store a number (an overflowing part stores the int limit), so it
    // lands in a local and reaches parts only on success.
    int value = 0;
    if (!(in >> value)) break;
    parts[i] = value;
  }
  const int major = parts[0], minor = parts[1], patch = parts[2];
  return major > 0 || minor > 5 || (minor == 5 && patch > 4);
}

NeuralModel* NeuralModelLoader::CreateFromFile(const std::filesystem::path path, bool prewarm) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) {
    if (status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::none) {
      return nullptr;
    }
    throw std::filesystem::filesystem_error("cannot examine model file", path, ec);
  }
  // Tested again outside the error branch, because a missing path may also be reported with ec
  // left clear.
  if (status.type() == std::filesystem::file_type::not_found) return nullptr;
  std::ifstream file(path, std::ios::binary);
  return CreateFromStream(file, path.extension(), prewarm);
}

NeuralModel* NeuralModelLoader::CreateFromStream(std::istream& stream, const std::filesystem::path extension,
                                                 bool prewarm) {
  return CreateFromJson(vek::common::read_json_document(stream), extension, prewarm);
}

namespace {

// The engine's own path for ".vek" files older than 0.5.5.
std::unique_ptr<NeuralModel> CreateInternalFromVEK(const nlohmann::json& doc, const std::string& architecture,
                                                   NeuralModelLoader* loader) {
  const nlohmann::json& config = doc.at("config");
  if (architecture == "WaveNet") {
    std::unique_ptr<InternalModel> model;
    if (auto* def = FindInternalWaveNetDefinition(config)) {
      model.reset(def->CreateModel());
      model->loader = loader;
      model->LoadFromVEKJson(doc);
    } else {
      model = CreateInternalWaveNetModelDyn();
      model->loader = loader;
      model->ReadVEKConfig(doc);
      model->CreateModelFromVEKJson(doc);
    }
    return model;
  }
  if (architecture == "LSTM") {
    // Unsigned by the library's conversion (fractions truncated); a value no
    // size can have is refused here as the run-time-sized model refuses it.
    using vek::common::Fraction;
    const auto numLayers = vek::common::json_size(config.at("num_layers"), "num_layers", 1, UINT64_MAX,
                                                  Fraction::Truncate, "LSTM model: ");
    const auto hiddenSize = vek::common::json_size(config.at("hidden_size"), "hidden_size", 1, UINT64_MAX,
                                                   Fraction::Truncate, "LSTM model: ");
    std::unique_ptr<InternalModel> model;
    if (auto* def = FindInternalLSTMDefinition(numLayers, hiddenSize)) {
      model.reset(def->CreateModel());
      model->loader = loader;
      model->LoadFromVEKJson(doc);
    } else {
      model = CreateInternalLSTMModelDyn();
      // Must be set before the load: CreateModelFromVEKJson reads maxAudioBufferSize through this
      // pointer once the network is built.
      model->loader = loader;
      model->ReadVEKConfig(doc);
      model->CreateModelFromVEKJson(doc);
    }
    return model;
  }
  // Any other architecture gives null, which CreateFromDocument passes on as no model.
  return nullptr;
}

// Keras-style files: the engine's own LSTMs first (when allowed), then the
// layer library.
std::unique_ptr<NeuralModel> CreateFromKeras(const nlohmann::json& doc, EModelLoadMode lstmLoadMode) {
  const nlohmann::json& layers = doc.at("layers");
  const size_t entryCount = layers.size();
  const nlohmann::json& first = layers.at(0);
  const std::string type = first.at("type").get<std::string>();
  const nlohmann::json& shape = first.at("shape");
  if (shape.empty()) {
    throw std::runtime_error("Keras-style model: the first layer's \"shape\" is empty");
  }
  // The last shape entry is taken as the hidden size, so a shape of [null, null, 16] gives 16.
  const int32_t hiddenSize = vek::common::json_int(shape.back(), "shape", "Keras-style model: first layer: ");

  if (type == "lstm" && lstmLoadMode == EModelLoadMode::Internal) {
    // Fixed-size definitions are looked up for one LSTM layer only, which means one LSTM entry and
    // one entry after it. A list of three entries goes straight to the run-time-sized model.
    if (entryCount == 2) {
      // A negative hidden size widens to a huge value and matches nothing.
      const auto wide = static_cast<size_t>(static_cast<int64_t>(hiddenSize));
      if (auto* def = FindInternalLSTMDefinition(1, wide)) {
        std::unique_ptr<InternalModel> model(def->CreateModel());
        model->ReadKerasConfig(doc);
        // False means that this model does not take the stack. It is then destroyed and the
        // run-time-sized model below gets its turn with the same document.
        if (model->CreateModelFromKerasJson(doc)) return model;
      }
    }
    std::unique_ptr<InternalModel> model = CreateInternalLSTMModelDyn();
    model->ReadKerasConfig(doc);
    if (model->CreateModelFromKerasJson(doc)) return model;
  }
  // Reached when the first layer is not an LSTM, when the mode is not Internal, or when the
  // engine's own models returned false.
  return CreateLaminaModelDyn(doc);
}

}  // namespace

NeuralModel* NeuralModelLoader::CreateFromJson(nlohmann::json doc, const std::filesystem::path extension,
                                               bool prewarm) {
  // The document is this call's own: emptied without allocating when the
  // call ends, so that its destruction cannot fail under memory pressure.
  vek::common::DismantleOnExit dismantle(doc);
  return CreateFromDocument(*this, doc, extension, prewarm);
}

NeuralModel* CreateFromDocument(NeuralModelLoader& loader, const nlohmann::json& doc,
                                const std::filesystem::path& extension, bool prewarm) {
  // Runs ahead of the branches, since the engine's own paths look definitions up.
  FillModelDefinitions();

  std::unique_ptr<NeuralModel> model;
  if (extension == ".vek") {
    const std::string architecture = doc.at("architecture").get<std::string>();
    const std::string version = doc.at("version").get<std::string>();
    // waveNetLoadMode decides here for every architecture, LSTM included; lstmLoadMode is read
    // only for Keras-style files. With the mode at Internal, version "0.5.4" takes the engine's
    // own path and "0.5.5" does not.
    if (loader.waveNetLoadMode == EModelLoadMode::VEK || VEKIsA2(version)) {
      if (architecture == "SlimmableContainer") {
        model = CreateScalableCompositeModel(doc, &loader);
      } else {
        model = CreateVEKModel(doc, &loader);
      }
      (void)doc.at("config");
    } else {
      model = CreateInternalFromVEK(doc, architecture, &loader);
    }
  } else if (extension == ".json" || extension == ".aidax") {
    model = CreateFromKeras(doc, loader.lstmLoadMode);
  }
  if (!model) return nullptr;
  // The unique_ptr still owns the model here, so a prewarm that throws does not leak it; ownership
  // passes to the caller only at release.
  if (prewarm) model->Prewarm();
  return model.release();
}

}  // namespace Ravlin
