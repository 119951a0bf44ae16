/*
 * Builds a set of sub-models from one container document and passes audio blocks to the one whose
 * index is currently published. Sub-models stay in file order, while a separate table sorted by
 * threshold maps a quality factor to an index, so sorting never moves a model. The index is stored
 * with release order and loaded by Process with acquire order, which is the hand-over between
 * control and audio. The prewarm mode decides whether Prewarm warms just the active sub-model or
 * the whole set.
 */
#include "frontend/CompositeModel.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/JsonNumbers.h"
#include "common/LoadWork.h"
#include "common/ModelNesting.h"
#include "common/ResizeAll.h"
#include "frontend/ModelFamilies.h"
#include "frontend/NeuralModelLoader.h"

namespace Ravlin {

CompositeModel::~CompositeModel() {
  for (auto* m : models) delete m;
}

void CompositeModel::SetMaxAudioBufferSize(int frames) {
  vek::common::resize_all_or_restore(models.size(), frames, lastMaxAudioBufferSize,
                                     [&](size_t i, int size) { models[i]->SetMaxAudioBufferSize(size); });
  // Reached only when the whole set took the size; a refusal throws past this line, so the field
  // still names the size to go back to.
  lastMaxAudioBufferSize = frames;
}

void CompositeModel::Process(float* input, float* output, size_t numFrames) {
  // Loaded once, so the range check and the call use the same index even if a switch lands in
  // between. Without a valid index the output buffer is left untouched.
  const int32_t index = activeModelIndex.load(std::memory_order_acquire);
  if (index < 0 || static_cast<size_t>(index) >= models.size()) return;
  models[static_cast<size_t>(index)]->Process(input, output, numFrames);
}

void CompositeModel::Prewarm() {
  if (submodelPrewarmMode == 1) {
    const int32_t index = activeModelIndex.load(std::memory_order_acquire);
    if (index < 0 || static_cast<size_t>(index) >= models.size()) return;
    models[static_cast<size_t>(index)]->Prewarm();
    models[static_cast<size_t>(index)]->prewarmed = true;
    return;
  }
  for (auto* m : models) {
    m->Prewarm();
    m->prewarmed = true;
  }
}

// Takes the lowest threshold that is not below the factor. With thresholds 0.3, 0.6 and 1.0, a
// factor of 0.5 picks the 0.6 entry, and 1.2 falls through to the last one. An empty table gives
// 0, which the callers' range checks turn away while there are no models.
int32_t ScalableCompositeModel::SelectIndex(float factor) const {
  if (qualityThresholds.empty()) return 0;
  for (const auto& [maxValue, index] : qualityThresholds) {
    if (maxValue >= factor) return index;
  }
  return qualityThresholds.back().second;
}

bool ScalableCompositeModel::IsQualityChangeRealtimeSafe(float factor) {
  const int32_t index = SelectIndex(factor);
  // This early answer and the next mirror the early returns of SetQualityScaleFactor, which
  // publishes and prewarms nothing in those cases.
  if (index == activeModelIndex.load(std::memory_order_acquire)) return true;
  if (index < 0 || static_cast<size_t>(index) >= models.size()) return true;
  return models[static_cast<size_t>(index)]->prewarmed;
}

void ScalableCompositeModel::SetQualityScaleFactor(float factor) {
  qualityScaleFactor.store(factor, std::memory_order_release);
  const int32_t index = SelectIndex(factor);
  if (index == activeModelIndex.load(std::memory_order_acquire)) return;
  if (index < 0 || static_cast<size_t>(index) >= models.size()) return;  // no sub-model there
  activeModelIndex.store(index, std::memory_order_release);
  if (submodelPrewarmMode != 1) return;
  if (models[static_cast<size_t>(index)]->prewarmed) return;
  // In mode 1 Prewarm picks its target from activeModelIndex, so it warms this sub-model because
  // the index was stored above.
  Prewarm();
}

void ScalableCompositeModel::AddModel(float maxValue, NeuralModelImpl* model) {
  // Owned from here on: deleted here if storing it fails, by the destructor once stored.
  std::unique_ptr<NeuralModelImpl> owned(model);
  if (activeModelIndex.load(std::memory_order_acquire) == -1) activeModelIndex.store(0, std::memory_order_release);
  models.push_back(owned.get());
  owned.release();
  // The pair keeps the position in models. Adding 1.0 and then 0.5 sorts to (0.5, 1), (1.0, 0), so
  // a factor of 0.4 selects index 1. Equal thresholds keep their adding order, and the earlier one
  // is selected.
  qualityThresholds.emplace_back(maxValue, static_cast<int32_t>(models.size() - 1));
  std::stable_sort(qualityThresholds.begin(), qualityThresholds.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool ScalableCompositeModel::CreateModelFromVEKJson(const nlohmann::json& doc) {
  if (!loader) throw std::runtime_error("\"SlimmableContainer\": sub-models are loaded through a loader, and none is set");
  submodelPrewarmMode = loader->submodelPrewarmMode;
  lastMaxAudioBufferSize = loader->maxAudioBufferSize;
  const nlohmann::json& config = doc.at("config");
  const nlohmann::json& submodels = config.at("submodels");

  size_t position = 0;
  for (const auto& entry : submodels) {
    const nlohmann::json& modelDoc = entry.at("model");
    std::unique_ptr<NeuralModel> loaded;
    {
      vek::common::NestedModelScope nested;
      loaded.reset(CreateFromDocument(*loader, modelDoc, ".vek", false));
    }
    if (!loaded) {
      throw std::runtime_error("\"SlimmableContainer\": sub-model " + std::to_string(position) +
                               " has an architecture this engine cannot run");
    }
    // Read while `loaded` still owns the sub-model, so an error here or in the type check frees
    // it. Ownership is released just before AddModel takes it.
    const float maxValue = vek::common::json_float(entry.at("max_value"), "max_value", "SlimmableContainer: ");
    auto* impl = dynamic_cast<NeuralModelImpl*>(loaded.get());
    if (!impl) throw std::runtime_error("\"SlimmableContainer\": unsupported sub-model type");
    loaded.release();
    AddModel(maxValue, impl);
    ++position;
  }
  if (models.empty()) throw std::runtime_error("\"SlimmableContainer\": \"submodels\" holds no model");
  // The prewarm runs every sub-model; each is bounded alone, so many of them
  // could add up to hours.
  for (const NeuralModelImpl* m : models) prewarmWork = vek::common::work_add(prewarmWork, m->prewarmWork);
  if (prewarmWork > vek::common::kMaxPrewarmWork) {
    throw std::runtime_error("\"SlimmableContainer\": the prewarms of its " + std::to_string(models.size()) +
                             " sub-models add up to " + std::to_string(prewarmWork) +
                             " multiply-adds, above the limit of 2^36 multiply-adds (a second or two of one core)");
  }
  // AddModel left index 0 active, so the real choice is made last, once the table is complete. In
  // mode 1, moving to another index also prewarms that sub-model here.
  SetQualityScaleFactor(loader->qualityScaleFactor);
  return true;
}

std::unique_ptr<NeuralModel> CreateScalableCompositeModel(const nlohmann::json& doc, NeuralModelLoader* loader) {
  auto model = std::make_unique<ScalableCompositeModel>();
  // Set first, because CreateModelFromVEKJson throws without a loader. If a later step throws, the
  // composite's destructor deletes the sub-models added so far.
  model->loader = loader;
  model->ReadVEKConfig(doc);
  model->CreateModelFromVEKJson(doc);
  return model;
}

}  // namespace Ravlin
