// Placeholder until the model core lands: files of version 0.5.5 and later
// are refused with a clear error.
#include <stdexcept>

#include "frontend/ModelFamilies.h"

namespace Ravlin {

std::unique_ptr<NeuralModel> CreateVEKModel(const nlohmann::json&, NeuralModelLoader*) {
  throw std::runtime_error("the model core (core-format files of version 0.5.5 and later) is not built into this engine");
}

}  // namespace Ravlin
