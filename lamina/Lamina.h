// The layer library: model container, layer base, every layer class and the
// maths providers. Lifecycle: build a Lamina::Model, append layers (each
// constructed and filled through its setters; may allocate and throw), reset,
// then forward once per frame (allocates nothing, throws nothing).
#pragma once

#include "lamina/Activations.h"
#include "lamina/BatchNorm.h"
#include "lamina/Conv1D.h"
#include "lamina/Conv2D.h"
#include "lamina/Dense.h"
#include "lamina/GRU.h"
#include "lamina/LSTM.h"
#include "lamina/Layer.h"
#include "lamina/MathsProviders.h"
#include "lamina/Model.h"

// The layer classes below are compiled once, in the library (LaminaLayers.cpp,
// LaminaGRU.cpp, LaminaLSTM.cpp); a unit that includes this header calls those
// members instead of compiling them again. A new explicit instantiation there
// belongs in this list too.
namespace Lamina {

extern template class Model<float>;
extern template class Model<double>;
extern template class Dense<float>;
extern template class Dense<double>;
extern template class BatchNorm1DLayer<float>;
extern template class BatchNorm2DLayer<float>;
extern template class Activation<float>;
extern template class TanhActivation<float, Ravlin::FastMathsProvider>;
extern template class ReLuActivation<float>;
extern template class SigmoidActivation<float, Ravlin::FastMathsProvider>;
extern template class SoftmaxActivation<float, Ravlin::FastMathsProvider>;
extern template class ELuActivation<float, Ravlin::FastMathsProvider>;
extern template class PReLUActivation<float>;
extern template class Conv1D<float>;
extern template class Conv1DStateless<float>;
extern template class Conv2D<float>;
extern template class GRULayer<float, Ravlin::FastMathsProvider>;
extern template class GRULayer<float, DefaultMathsProvider>;
extern template class LSTMLayer<float, Ravlin::FastMathsProvider>;
extern template class LSTMLayer<float, DefaultMathsProvider>;

}  // namespace Lamina
