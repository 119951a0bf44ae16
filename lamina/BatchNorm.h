// Batch normalisation in inference form: y = (x - mean) * multiplier + beta,
// with multiplier = gamma / sqrt(variance + epsilon) kept up to date by the
// setters, so forward has no square root or division.
#pragma once

#include <cmath>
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
  static void copyFront(const char* where, Vector<T>& dst, const std::vector<T>& values) {
    requireAtMost(where, "values", static_cast<size_t>(dst.size()), values.size());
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

// One parameter per element of an N-float frame.
template <typename T>
class BatchNorm1DLayer : public Layer<T> {
public:
  // Throws std::invalid_argument for a size below 1.
  explicit BatchNorm1DLayer(int size) : Layer<T>(checked(size), size), params(size) {}

  std::string getName() const override { return "batchnorm"; }

  void forward(const T* input, T* out) noexcept override {
    const T* mean = params.runningMean.data();
    const T* mul = params.multiplier.data();
    const T* beta = params.beta.data();
    for (int i = 0; i < this->inSize; ++i) out[i] = std::fma(input[i] - mean[i], mul[i], beta[i]);
  }

  void setGamma(const std::vector<T>& v) {
    Params::copyFront("BatchNorm1DLayer::setGamma", params.gamma, v);
    params.updateMultiplier();
  }
  void setBeta(const std::vector<T>& v) { Params::copyFront("BatchNorm1DLayer::setBeta", params.beta, v); }
  void setRunningMean(const std::vector<T>& v) {
    Params::copyFront("BatchNorm1DLayer::setRunningMean", params.runningMean, v);
  }
  void setRunningVariance(const std::vector<T>& v) {
    Params::copyFront("BatchNorm1DLayer::setRunningVariance", params.runningVariance, v);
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

private:
  using Params = detail::BatchNormParameters<T>;
  static int checked(int size) {
    detail::requirePositive("BatchNorm1DLayer", "size", size);
    return size;
  }
  Params params;
};

// One parameter per filter of a feature-major frame: element f * numFiltersIn
// + c is filter c at feature position f.
template <typename T>
class BatchNorm2DLayer : public Layer<T> {
public:
  // Throws std::invalid_argument for a count below 1 or a frame too large.
  BatchNorm2DLayer(int numFiltersIn, int numFeaturesIn)
      : Layer<T>(checked(numFiltersIn, numFeaturesIn), checked(numFiltersIn, numFeaturesIn)),
        numFiltersIn(numFiltersIn),
        numFeaturesIn(numFeaturesIn),
        params(numFiltersIn) {}

  std::string getName() const override { return "batchnorm2d"; }

  void forward(const T* input, T* out) noexcept override {
    const T* mean = params.runningMean.data();
    const T* mul = params.multiplier.data();
    const T* beta = params.beta.data();
    for (int f = 0; f < numFeaturesIn; ++f) {
      const int base = f * numFiltersIn;
      for (int c = 0; c < numFiltersIn; ++c)
        out[base + c] = std::fma(input[base + c] - mean[c], mul[c], beta[c]);
    }
  }

  void setGamma(const std::vector<T>& v) {
    Params::copyFront("BatchNorm2DLayer::setGamma", params.gamma, v);
    params.updateMultiplier();
  }
  void setBeta(const std::vector<T>& v) { Params::copyFront("BatchNorm2DLayer::setBeta", params.beta, v); }
  void setRunningMean(const std::vector<T>& v) {
    Params::copyFront("BatchNorm2DLayer::setRunningMean", params.runningMean, v);
  }
  void setRunningVariance(const std::vector<T>& v) {
    Params::copyFront("BatchNorm2DLayer::setRunningVariance", params.runningVariance, v);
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

  const int numFiltersIn;
  const int numFeaturesIn;

private:
  using Params = detail::BatchNormParameters<T>;
  static int checked(int numFiltersIn, int numFeaturesIn) {
    detail::requirePositive("BatchNorm2DLayer", "num_filters_in", numFiltersIn);
    detail::requirePositive("BatchNorm2DLayer", "num_features_in", numFeaturesIn);
    return detail::checkedSize("BatchNorm2DLayer", "frame size", int64_t(numFiltersIn) * numFeaturesIn);
  }
  Params params;
};

}  // namespace Lamina
