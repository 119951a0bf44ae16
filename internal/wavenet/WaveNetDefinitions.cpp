// The registered compile-time-sized WaveNet layouts, in lookup order.
#include "frontend/ModelDefinitions.h"
#include "internal/wavenet/InternalWaveNetModelT.h"

namespace Ravlin {

// Definitions hold no data and live until the process ends: function-local
// statics, made when the list is first filled and never destroyed or freed.
void AppendInternalWaveNetDefinitions(std::list<InternalWaveNetDefinitionBase*>& defs) {
  static InternalWaveNetDefinitionT<16, 8> def16x8;
  static InternalWaveNetDefinitionT<12, 6> def12x6;
  static InternalWaveNetDefinitionT<8, 4> def8x4;
  static InternalWaveNetDefinitionT<4, 2> def4x2;
  defs.push_back(&def16x8);
  defs.push_back(&def12x6);
  defs.push_back(&def8x4);
  defs.push_back(&def4x2);
}

}  // namespace Ravlin
