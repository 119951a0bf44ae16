// Construction entry points of the model families, as the loader drives them.
// Each family defines its own in its folder. Every function either returns a
// fully built model or raises; a model under construction is released before
// an exception leaves.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "frontend/NeuralModel.h"

namespace Ravlin {

// NeuralModelLoader::CreateFromJson on a document it reads in place: the
// composite loads its sub-models' files through here, inside its own.
NeuralModel* CreateFromDocument(NeuralModelLoader& loader, const nlohmann::json& doc,
                                const std::filesystem::path& extension, bool prewarm);

// Core path: a core model behind the adapter, by the adapter's construction
// sequence (fast tanh on, loader set, header read, core build, sizing).
std::unique_ptr<NeuralModel> CreateVEKModel(const nlohmann::json& doc, NeuralModelLoader* loader);

// Core path, "SlimmableContainer": loader set, header read, sub-models built.
std::unique_ptr<NeuralModel> CreateScalableCompositeModel(const nlohmann::json& doc, NeuralModelLoader* loader);

// Empty engine-own run-time-sized models; the loader drives their builds.
std::unique_ptr<InternalModel> CreateInternalWaveNetModelDyn();
std::unique_ptr<InternalModel> CreateInternalLSTMModelDyn();

// Layer library: header read, network parsed, layers reset. Null when the
// layer reader refuses the file.
std::unique_ptr<NeuralModel> CreateLaminaModelDyn(const nlohmann::json& doc);

}  // namespace Ravlin
