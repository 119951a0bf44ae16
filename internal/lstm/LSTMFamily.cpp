// Placeholder until the engine's own LSTM models land.
#include <stdexcept>

#include "frontend/ModelDefinitions.h"
#include "frontend/ModelFamilies.h"

namespace Ravlin {

void AppendInternalLSTMDefinitions(std::list<InternalLSTMDefinitionBase*>&) {}

std::unique_ptr<InternalModel> CreateInternalLSTMModelDyn() {
  throw std::runtime_error("the engine's own LSTM models are not built into this engine");
}

}  // namespace Ravlin
