// Registration of the engine's own LSTM models with the loader.
#include <iterator>

#include "frontend/ModelDefinitions.h"
#include "frontend/ModelFamilies.h"
#include "internal/lstm/InternalLSTMModelDyn.h"
#include "internal/lstm/InternalLSTMModelT.h"

namespace Ravlin {

// (layers, hidden size) in lookup order. A definition holds no data, so each
// is a static object that lives until the process ends; the list only points
// at them (nothing to free, nothing left for a leak checker to report).
void AppendInternalLSTMDefinitions(std::list<InternalLSTMDefinitionBase*>& defs) {
  static InternalLSTMDefinitionT<1, 8> l1h8;
  static InternalLSTMDefinitionT<1, 12> l1h12;
  static InternalLSTMDefinitionT<1, 16> l1h16;
  static InternalLSTMDefinitionT<1, 24> l1h24;
  static InternalLSTMDefinitionT<2, 8> l2h8;
  static InternalLSTMDefinitionT<2, 12> l2h12;
  static InternalLSTMDefinitionT<2, 16> l2h16;
  InternalLSTMDefinitionBase* const inOrder[] = {&l1h8, &l1h12, &l1h16, &l1h24, &l2h8, &l2h12, &l2h16};
  defs.insert(defs.end(), std::begin(inOrder), std::end(inOrder));
}

std::unique_ptr<InternalModel> CreateInternalLSTMModelDyn() { return std::make_unique<InternalLSTMModelDyn>(); }

}  // namespace Ravlin
