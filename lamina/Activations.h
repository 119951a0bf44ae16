// Activation layers: element-wise maps whose input and output sizes are equal.
// Not-a-number inputs come out as not-a-number from every one of them.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lamina/Layer.h"
#include "lamina/MathsProviders.h"

namespace Lamina {

// Base of the activations. forward applies elementFunction to every element;
// with an empty function it copies the frame unchanged. The concrete
// activations below pass an empty function and override forward.
template <typename T>
class Activation : public Layer<T> {
public:
  // Throws std::invalid_argument for a size below 1.
  Activation(int size, std::string name, std::function<T(T)> elementFunction)
      : Layer<T>(checked(size), size), name(std::move(name)), elementFunction(std::move(elementFunction)) {}

  std::string getName() const override { return name; }

  void forward(const T* input, T* out) noexcept override {
    if (elementFunction) {
      for (int i = 0; i < this->outSize; ++i) out[i] = elementFunction(input[i]);
    } else {
      for (int i = 0; i < this->outSize; ++i) out[i] = input[i];
    }
  }

protected:
  static int checked(int size) {
    detail::requirePositive("Activation", "size", size);
    return size;
  }

  // Maps the frame into inputValues; compute outputValues from it, then
  // copy outputValues out.
  using Array = Eigen::Array<T, Eigen::Dynamic, 1>;
  using ArrayMap = Eigen::Map<Array>;
  using ConstArrayMap = Eigen::Map<const Array>;

private:
  std::string name;
  std::function<T(T)> elementFunction;
};

// Base of the array-wise activations: each maps the frame into inputValues,
// computes outputValues from it and copies outputValues out.
template <typename T>
class ArrayActivation : public Activation<T> {
protected:
  using typename Activation<T>::Array;
  using typename Activation<T>::ArrayMap;
  using typename Activation<T>::ConstArrayMap;

  ArrayActivation(int size, std::string name)
      : Activation<T>(size, std::move(name), {}), inputValues(Array::Zero(size)), outputValues(Array::Zero(size)) {}

  // out = f(frame), through the two buffers; allocates nothing.
  template <typename F>
  void apply(const T* input, T* out, F&& f) noexcept {
    inputValues = ConstArrayMap(input, this->inSize);
    outputValues = f(inputValues);
    ArrayMap(out, this->outSize) = outputValues;
  }

  Array inputValues;
  Array outputValues;
};

template <typename T, typename MathsProvider>
class TanhActivation : public ArrayActivation<T> {
public:
  explicit TanhActivation(int size)
      : ArrayActivation<T>(size, "tanh") {}

  void forward(const T* input, T* out) noexcept override {
    this->apply(input, out, [](const auto& x) { return MathsProvider::tanh(x); });
  }
};

template <typename T>
class ReLuActivation : public ArrayActivation<T> {
public:
  explicit ReLuActivation(int size)
      : ArrayActivation<T>(size, "relu") {}

  void forward(const T* input, T* out) noexcept override {
    // A select rather than max, so NaN is kept on every vector path.
    this->apply(input, out, [](const auto& x) { return (x < T(0)).select(T(0), x); });
  }
};

template <typename T, typename MathsProvider>
class SigmoidActivation : public ArrayActivation<T> {
public:
  explicit SigmoidActivation(int size)
      : ArrayActivation<T>(size, "sigmoid") {}

  void forward(const T* input, T* out) noexcept override {
    this->apply(input, out, [](const auto& x) { return MathsProvider::sigmoid(x); });
  }
};

// exp(x - max) / sum(exp(x - max)): the shift by the largest input keeps exp
// from overflowing, so large inputs still give a distribution.
template <typename T, typename MathsProvider>
class SoftmaxActivation : public ArrayActivation<T> {
public:
  explicit SoftmaxActivation(int size)
      : ArrayActivation<T>(size, "softmax") {}

  void forward(const T* input, T* out) noexcept override {
    inputValues = ConstArrayMap(input, this->inSize);
    const T largest = inputValues.maxCoeff();
    outputValues = MathsProvider::exp(inputValues - largest);
    const T sum = outputValues.sum();
    outputValues /= sum;
    ArrayMap(out, this->outSize) = outputValues;
  }

private:
  using typename ArrayActivation<T>::Array;
  using typename ArrayActivation<T>::ArrayMap;
  using typename ArrayActivation<T>::ConstArrayMap;
  using ArrayActivation<T>::inputValues;
  using ArrayActivation<T>::outputValues;
};

// x for x > 0, otherwise (exp(x) - 1) * alpha, with the standard exponential.
template <typename T, typename MathsProvider>
class ELuActivation : public ArrayActivation<T> {
public:
  ELuActivation(int size, T alpha)
      : ArrayActivation<T>(size, "elu"),
                ones(Array::Ones(size)),
        alpha(alpha) {}

  void forward(const T* input, T* out) noexcept override {
    inputValues = ConstArrayMap(input, this->inSize);
    for (int i = 0; i < this->inSize; ++i) {
      const T x = inputValues(i);
      const T negative = (std::exp(x) - ones(i)) * alpha;
      outputValues(i) = x > T(0) ? x : negative;
    }
    ArrayMap(out, this->outSize) = outputValues;
  }

  T getAlpha() const { return alpha; }

private:
  using typename ArrayActivation<T>::Array;
  using typename ArrayActivation<T>::ArrayMap;
  using typename ArrayActivation<T>::ConstArrayMap;
  using ArrayActivation<T>::inputValues;
  using ArrayActivation<T>::outputValues;
  Array ones;
  T alpha;
};

// x for x >= 0, otherwise alpha[i] * x, with one alpha per element (all 0
// until set, which makes it a ReLU).
template <typename T>
class PReLUActivation : public ArrayActivation<T> {
public:
  explicit PReLUActivation(int size)
      : ArrayActivation<T>(size, "prelu"),
                alphaValues(Array::Zero(size)) {}

  void forward(const T* input, T* out) noexcept override {
    inputValues = ConstArrayMap(input, this->inSize);
    outputValues = (inputValues >= T(0)).select(inputValues, alphaValues * inputValues);
    ArrayMap(out, this->outSize) = outputValues;
  }

  // One value sets every alpha; a longer list sets alphas 0.. from the front
  // and leaves the rest; an empty list changes nothing. A list longer than
  // the layer is refused with std::invalid_argument.
  void setAlphaValues(const std::vector<T>& values) {
    if (values.size() == 1) {
      alphaValues.setConstant(values[0]);
      return;
    }
    detail::requireAtMost("PReLUActivation::setAlphaValues", "values", static_cast<size_t>(this->outSize),
                          values.size());
    for (size_t k = 0; k < values.size(); ++k) alphaValues(static_cast<Eigen::Index>(k)) = values[k];
  }

  const Eigen::Array<T, Eigen::Dynamic, 1>& getAlphaValues() const { return alphaValues; }

private:
  using typename ArrayActivation<T>::Array;
  using typename ArrayActivation<T>::ArrayMap;
  using typename ArrayActivation<T>::ConstArrayMap;
  using ArrayActivation<T>::inputValues;
  using ArrayActivation<T>::outputValues;
  Array alphaValues;
};

}  // namespace Lamina
