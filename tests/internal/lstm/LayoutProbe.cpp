// Compiled, never run, by ../CheckLayout.cmake once per set of vector flags: the
// layout of the compile-time LSTM's classes as a host compiled with those
// flags sees them, as constant data in the assembly.
#include <cstddef>

#include "internal/lstm/InternalLSTMModelT.h"

namespace {
using First = Ravlin::LSTMLayerT<1, 16>;
using Further = Ravlin::LSTMLayerT<16, 16>;
using Odd = Ravlin::LSTMLayerT<1, 5>;
using Network = Ravlin::LSTMModelT<2, 16>;
}  // namespace

extern "C" const std::size_t vek_layout_probe[] = {
    sizeof(First),   alignof(First),   offsetof(First, gateBias),    offsetof(First, combined),
    offsetof(First, gates),            offsetof(First, cell),        offsetof(First, initialCell),
    offsetof(First, step),             sizeof(Further),              offsetof(Further, step),
    sizeof(Odd),     offsetof(Odd, combined),                        offsetof(Odd, step),
    sizeof(Network), alignof(Network), offsetof(Network, furtherLayers), offsetof(Network, headWeights),
    offsetof(Network, headBias),       sizeof(Ravlin::InternalLSTMModelT<2, 16>)};
