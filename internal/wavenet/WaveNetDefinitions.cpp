// The registered compile-time-sized WaveNet layouts, in lookup order.
#include "frontend/ModelDefinitions.h"
#include "internal/wavenet/InternalWaveNetModelT.h"

namespace Ravlin {

// Definitions hold no data and live until the process ends.
void AppendInternalWaveNetDefinitions(std::list<InternalWaveNetDefinitionBase*>& defs) {
  defs.push_back(new InternalWaveNetDefinitionT<16, 8>());
  defs.push_back(new InternalWaveNetDefinitionT<12, 6>());
  defs.push_back(new InternalWaveNetDefinitionT<8, 4>());
  defs.push_back(new InternalWaveNetDefinitionT<4, 2>());
}

}  // namespace Ravlin
