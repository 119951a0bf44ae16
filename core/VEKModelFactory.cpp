#include <memory>

#include "core/VEKModel.h"
#include "frontend/ModelFamilies.h"

namespace Ravlin {

std::unique_ptr<NeuralModel> CreateVEKModel(const nlohmann::json& doc, NeuralModelLoader* loader) {
  auto model = std::make_unique<VEKModel>();
  model->Load(doc, loader);  // on an exception the unique_ptr releases the model
  return model;
}

}  // namespace Ravlin
