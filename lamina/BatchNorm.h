// Batch normalisation in inference form: y = (x - mean) * multiplier + beta,
// with multiplier = gamma / sqrt(variance + epsilon) kept up to date by the
// setters, so forward has no square root or division.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "lamina/Layer.h"

namespace Lamina {
namespace detail {

// The per-parameter state shared by the 1-D and 2-D forms: n parameters each.
template <typename T>
struct BatchNormParameters {
  explicit BatchNormParameters(int n)
      : gamma(Vector<T>::Ones(n)),
        beta(Vector<T>::Zero(n)),
        runningMean(Vector<T>::Zero(n)),
        runningVariance(Vector<T>::Ones(n)),
        multiplier(Vector<T>::Ones(n)) {}

  // Copies values[k] into parameter k, for every value given; the rest keep
  // theirs. A list longer than the parameters is refused.
  static void copyFront(const std::string& where, Vector<T>& dst, const std::vector<T>& values) {
    requireAtMost(where.c_str(), "values", static_cast<size_t>(dst.size()), values.size());
    for (size_t k = 0; k < values.size(); ++k) dst(static_cast<Eigen::Index>(k)) = values[k];
  }

  void updateMultiplier() {
    for (Eigen::Index k = 0; k < multiplier.size(); ++k) {
      const T sum = runningVariance(k) + epsilon;
      multiplier(k) = gamma(k) / std::sqrt(sum);  // NaN for a negative sum
    }
  }

  Vector<T> gamma;
  Vector<T> beta;
  Vector<T> runningMean;
  Vector<T> runningVariance;
  Vector<T> multiplier;
  T epsilon = T(0);
};

}  // namespace detail

// Setters and getters shared by the 1-D and 2-D forms; `className` names the
// layer in error messages.
template <typename T>
class BatchNormLayerBase : public Layer<T> {
public:
  void setGamma(const std::vector<T>& v) {
    Params::copyFront(where("setGamma"), params.gamma, v);
    params.updateMultiplier();
  }
  void setBeta(const std::vector<T>& v) { Params::copyFront(where("setBeta"), params.beta, v); }
  void setRunningMean(const std::vector<T>& v) { Params::copyFront(where("setRunningMean"), params.runningMean, v); }
  void setRunningVariance(const std::vector<T>& v) {
    Params::copyFront(where("setRunningVariance"), params.runningVariance, v);
    params.updateMultiplier();
  }
  void setEpsilon(T epsilon) {
    params.epsilon = epsilon;
    params.updateMultiplier();
  }

  const detail::Vector<T>& getGamma() const { return params.gamma; }
  const detail::Vector<T>& getBeta() const { return params.beta; }
  const detail::Vector<T>& getRunningMean() const { return params.runningMean; }
  const detail::Vector<T>& getRunningVariance() const { return params.runningVariance; }
  const detail::Vector<T>& getMultiplier() const { return params.multiplier; }
  T getEpsilon() const { return params.epsilon; }

protected:
  using Params = detail::BatchNormParameters<T>;
  BatchNormLayerBase(int inSize, int outSize, int numParams, const char* className)
      : Layer<T>(inSize, outSize), params(numParams), className(className) {}

  Params params;

private:
  std::string where(const char* setter) const { return std::string(className) + "::" + setter; }
  const char* className;
};

// One parameter per element of an N-float frame.
template <typename T>
class BatchNorm1DLayer : public BatchNormLayerBase<T> {
public:
  // Throws std::invalid_argument for a size below 1.
  explicit BatchNorm1DLayer(int size) : BatchNormLayerBase<T>(checked(size), size, size, "BatchNorm1DLayer") {}

  std::string getName() const override { return "batchnorm"; }

  void forward(const T* input, T* out) noexcept override {
    const T* mean = this->params.runningMean.data();
    const T* mul = this->params.multiplier.data();
    const T* beta = this->params.beta.data();
    for (int i = 0; i < this->inSize; ++i) out[i] = std::fma(input[i] - mean[i], mul[i], beta[i]);
  }

private:
  static int checked(int size) {
    detail::requirePositive("BatchNorm1DLayer", "size", size);
    return size;
  }
};

// One parameter per filter of a feature-major frame: element f * numFiltersIn
// + c is filter c at feature position f.
template <typename T>
class BatchNorm2DLayer : public BatchNormLayerBase<T> {
public:
  // Throws std::invalid_argument for a count below 1 or a frame too large.
  BatchNorm2DLayer(int numFiltersIn, int numFeaturesIn)
      : BatchNormLayerBase<T>(checked(numFiltersIn, numFeaturesIn), checked(numFiltersIn, numFeaturesIn),
                              numFiltersIn, "BatchNorm2DLayer"),
        numFiltersIn(numFiltersIn),
        numFeaturesIn(numFeaturesIn) {}

  std::string getName() const override { return "batchnorm2d"; }

  void forward(const T* input, T* out) noexcept override {
    const T* mean = this->params.runningMean.data();
    const T* mul = this->params.multiplier.data();
    const T* beta = this->params.beta.data();
    for (int f = 0; f < numFeaturesIn; ++f) {
      const int base = f * numFiltersIn;
      for (int c = 0; c < numFiltersIn; ++c)
        out[base + c] = std::fma(input[base + c] - mean[c], mul[c], beta[c]);
    }
  }

  const int numFiltersIn;
  const int numFeaturesIn;

private:
  static int checked(int numFiltersIn, int numFeaturesIn) {
    detail::requirePositive("BatchNorm2DLayer", "num_filters_in", numFiltersIn);
    detail::requirePositive("BatchNorm2DLayer", "num_features_in", numFeaturesIn);
    return detail::checkedSize("BatchNorm2DLayer", "frame size", int64_t(numFiltersIn) * numFeaturesIn);
  }
};

}  // namespace Lamina
