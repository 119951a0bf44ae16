// Registration of the engine's own LSTM models with the loader.
#include "frontend/ModelDefinitions.h"
#include "frontend/ModelFamilies.h"
#include "internal/lstm/InternalLSTMModelDyn.h"
#include "internal/lstm/InternalLSTMModelT.h"

namespace Ravlin {

// (layers, hidden size) in lookup order; the definitions live until the process ends.
void AppendInternalLSTMDefinitions(std::list<InternalLSTMDefinitionBase*>& defs) {
  defs.push_back(new InternalLSTMDefinitionT<1, 8>());
  defs.push_back(new InternalLSTMDefinitionT<1, 12>());
  defs.push_back(new InternalLSTMDefinitionT<1, 16>());
  defs.push_back(new InternalLSTMDefinitionT<1, 24>());
  defs.push_back(new InternalLSTMDefinitionT<2, 8>());
  defs.push_back(new InternalLSTMDefinitionT<2, 12>());
  defs.push_back(new InternalLSTMDefinitionT<2, 16>());
}

std::unique_ptr<InternalModel> CreateInternalLSTMModelDyn() { return std::make_unique<InternalLSTMModelDyn>(); }

}  // namespace Ravlin
