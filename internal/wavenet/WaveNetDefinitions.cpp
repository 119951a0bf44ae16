// The registered compile-time-sized WaveNet layouts, in lookup order.
#include "internal/wavenet/WaveNetDefinitions.h"

namespace Ravlin {

void AppendInternalWaveNetDefinitions(std::list<InternalWaveNetDefinitionBase*>& defs) {
  defs.push_back(WaveNetDefinition16x8());
  defs.push_back(WaveNetDefinition12x6());
  defs.push_back(WaveNetDefinition8x4());
  defs.push_back(WaveNetDefinition4x2());
}

}  // namespace Ravlin
