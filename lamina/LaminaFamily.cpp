// Placeholder until the layer library lands.
#include <stdexcept>

#include "frontend/ModelFamilies.h"

namespace Ravlin {

std::unique_ptr<NeuralModel> CreateLaminaModelDyn(const nlohmann::json&) {
  throw std::runtime_error("the layer library (Keras-style models) is not built into this engine");
}

}  // namespace Ravlin
