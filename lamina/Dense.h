// Fully connected layer: y = W x + b, the bias folded into the product.
#pragma once

#include <type_traits>
#include <vector>

#include "common/GateProduct.h"
#include "lamina/Layer.h"

namespace Lamina {

template <typename T>
class Dense : public Layer<T> {
public:
  // Throws std::invalid_argument for a size below 1.
  Dense(int inSize, int outSize)
      : Layer<T>(checked(inSize, outSize), outSize),
        weightsAndBias(detail::Matrix<T>::Zero(outSize, inSize + 1)),
        extendedInput(detail::Vector<T>::Zero(inSize + 1)),
        outputValues(detail::Vector<T>::Zero(outSize)) {
    extendedInput(inSize) = T(1);
  }

  std::string getName() const override { return "dense"; }

  void forward(const T* input, T* out) noexcept override {
    const int I = this->inSize, O = this->outSize;
    if constexpr (std::is_same_v<T, float>) {
      // Straight from the input: each output starts from its bias and adds
      // the weighted inputs; one output (the usual head) as one dot product.
      const float* w = weightsAndBias.data();
      if (O == 1) {
        out[0] = Ravlin::detail::Dot8(w, input, w[I], size_t(I));
      } else {
        Ravlin::detail::GateProduct(w, input, w + size_t(I) * size_t(O), out, size_t(O), size_t(I));
      }
    } else {
      extendedInput.head(I) = Eigen::Map<const detail::Vector<T>>(input, I);
      outputValues.noalias() = weightsAndBias * extendedInput;
      Eigen::Map<detail::Vector<T>>(out, O) = outputValues;
    }
  }

  // rows[o][i] is the weight from input i to output o: O rows of at least I
  // values (extra rows and values are ignored).
  void setWeights(const std::vector<std::vector<T>>& rows) {
    const int I = this->inSize, O = this->outSize;
    detail::requireAtLeast("Dense::setWeights", "rows", O, rows.size());
    for (int o = 0; o < O; ++o) detail::requireAtLeast("Dense::setWeights", "values per row", I, rows[o].size());
    for (int o = 0; o < O; ++o)
      for (int i = 0; i < I; ++i) weightsAndBias(o, i) = rows[o][i];
  }

  // The first O values are the biases of outputs 0 to O-1.
  void setBias(const std::vector<T>& values) {
    const int I = this->inSize, O = this->outSize;
    detail::requireAtLeast("Dense::setBias", "values", O, values.size());
    for (int o = 0; o < O; ++o) weightsAndBias(o, I) = values[o];
  }

  const detail::Matrix<T>& getWeightsAndBias() const { return weightsAndBias; }

private:
  static int checked(int inSize, int outSize) {
    detail::requirePositive("Dense", "input size", inSize);
    detail::requirePositive("Dense", "output size", outSize);
    detail::checkedSize("Dense", "input size + 1", int64_t(inSize) + 1);
    return inSize;
  }

  // O x (I + 1), column-major: columns 0..I-1 the weights, column I the bias.
  detail::Matrix<T> weightsAndBias;
  // I + 1: the input frame, then a constant 1.
  detail::Vector<T> extendedInput;
  // O: working vector.
  detail::Vector<T> outputValues;
};

}  // namespace Lamina
