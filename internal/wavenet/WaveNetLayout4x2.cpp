// The (4, 2) compile-time-sized WaveNet.
#include "internal/wavenet/InternalWaveNetModelT.h"
#include "internal/wavenet/WaveNetDefinitions.h"

namespace Ravlin {

// Definitions hold no data and live until the process ends: a function-local
// static, made when the list is first filled and never destroyed or freed.
InternalWaveNetDefinitionBase* WaveNetDefinition4x2() {
  static InternalWaveNetDefinitionT<4, 2> definition;
  return &definition;
}

}  // namespace Ravlin
