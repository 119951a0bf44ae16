// The loader's entry point into the layer library.
#include "frontend/ModelFamilies.h"
#include "lamina/LaminaModel.h"

namespace Ravlin {

std::unique_ptr<NeuralModel> CreateLaminaModelDyn(const nlohmann::json& doc) {
  auto model = std::make_unique<LaminaModelDyn>();
  if (!model->LoadFromKerasJson(doc)) return nullptr;
  return model;
}

}  // namespace Ravlin
