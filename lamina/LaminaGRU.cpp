// The GRU layer with both maths providers (see LaminaLayers.cpp).
#include "lamina/Lamina.h"

namespace Lamina {

template class GRULayer<float, Ravlin::FastMathsProvider>;
template class GRULayer<float, DefaultMathsProvider>;

}  // namespace Lamina
