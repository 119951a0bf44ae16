// Placeholder until the composite models land.
#include <stdexcept>

#include "frontend/ModelFamilies.h"

namespace Ravlin {

std::unique_ptr<NeuralModel> CreateScalableCompositeModel(const nlohmann::json&, NeuralModelLoader*) {
  throw std::runtime_error("\"SlimmableContainer\" models (scalable composite models) are not built into this engine");
}

}  // namespace Ravlin
