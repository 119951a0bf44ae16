// Compiles every member of the layer templates for the sample types and
// providers the system uses; the recurrent layers, the heaviest, have units of
// their own (LaminaGRU.cpp, LaminaLSTM.cpp). Lamina.h declares each of these
// instantiations, so no other unit compiles them again.
#include "lamina/Lamina.h"

namespace Lamina {

template class Model<float>;
template class Model<double>;
template class Dense<float>;
template class Dense<double>;
template class BatchNorm1DLayer<float>;
template class BatchNorm2DLayer<float>;
template class Activation<float>;
template class TanhActivation<float, Ravlin::FastMathsProvider>;
template class ReLuActivation<float>;
template class SigmoidActivation<float, Ravlin::FastMathsProvider>;
template class SoftmaxActivation<float, Ravlin::FastMathsProvider>;
template class ELuActivation<float, Ravlin::FastMathsProvider>;
template class PReLUActivation<float>;
template class Conv1D<float>;
template class Conv1DStateless<float>;
template class Conv2D<float>;

}  // namespace Lamina
