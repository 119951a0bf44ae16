// The LSTM layer with both maths providers (see LaminaLayers.cpp).
#include "lamina/Lamina.h"

namespace Lamina {

template class LSTMLayer<float, Ravlin::FastMathsProvider>;
template class LSTMLayer<float, DefaultMathsProvider>;

}  // namespace Lamina
