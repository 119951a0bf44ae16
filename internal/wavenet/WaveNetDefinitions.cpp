// Placeholder until the compile-time-sized WaveNets land: no shape is
// registered, so every "WaveNet" file runs on the run-time-sized model.
#include "frontend/ModelDefinitions.h"

namespace Ravlin {

void AppendInternalWaveNetDefinitions(std::list<InternalWaveNetDefinitionBase*>&) {}

}  // namespace Ravlin
