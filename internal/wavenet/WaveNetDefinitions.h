// The four registered compile-time-sized WaveNet layouts. Each is compiled in
// a translation unit of its own: the fixed-size networks are large templates,
// and one unit per layout lets them build in parallel.
#pragma once

#include "frontend/ModelDefinitions.h"

namespace Ravlin {

// Each returns its layout's never-destroyed definition.
InternalWaveNetDefinitionBase* WaveNetDefinition16x8();
InternalWaveNetDefinitionBase* WaveNetDefinition12x6();
InternalWaveNetDefinitionBase* WaveNetDefinition8x4();
InternalWaveNetDefinitionBase* WaveNetDefinition4x2();

}  // namespace Ravlin
