// Compiled, never run, by ../CheckLayout.cmake once per set of vector
// flags: the layout of the compile-time WaveNets' classes as a host compiled
// with those flags sees them, as constant data in the assembly.
#include <cstddef>
#include <tuple>

#include "internal/wavenet/InternalWaveNetModelT.h"

namespace {
using Wide = Ravlin::InternalWaveNetModelT<16, 8>::Network;
using Narrow = Ravlin::InternalWaveNetModelT<4, 2>::Network;
using WideArray = std::tuple_element_t<0, Wide::Arrays>;
using WideLayer = Ravlin::WaveNetLayerT<1, 16, 3, 512>;
using NarrowLayer = Ravlin::WaveNetLayerT<1, 4, 3, 1>;
}  // namespace

extern "C" const std::size_t vek_layout_probe[] = {
    sizeof(Wide),        alignof(Wide),        offsetof(Wide, layerArrays),     offsetof(Wide, headSum),
    offsetof(Wide, headScale),                 sizeof(Narrow),                  offsetof(Narrow, headSum),
    offsetof(Narrow, headScale),               sizeof(WideArray),               offsetof(WideArray, layerOutput),
    offsetof(WideArray, headOutput),           sizeof(WideLayer),               offsetof(WideLayer, activations),
    offsetof(WideLayer, history),              offsetof(WideLayer, writePos),   offsetof(WideLayer, kernel),
    sizeof(NarrowLayer), offsetof(NarrowLayer, dense1x1), offsetof(NarrowLayer, history),
    offsetof(NarrowLayer, kernel),             sizeof(Ravlin::InternalWaveNetModelT<12, 6>)};
