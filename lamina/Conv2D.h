// 2-D convolution over time x feature, and its feature-axis building block.
//
// Frames are feature-major: filter (channel) c at feature position f is
// element f * filters + c.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "lamina/Layer.h"

namespace Lamina {
namespace detail {

// Output positions along the feature axis: ceil((F - K + 1) / S) for valid
// padding, ceil(F / S) for same padding, the quotient in single precision.
inline int featuresOut(int numFeaturesIn, int kernelSize, int stride, bool validPad) {
  const float x = validPad ? static_cast<float>(numFeaturesIn - kernelSize + 1) / static_cast<float>(stride)
                           : static_cast<float>(numFeaturesIn) / static_cast<float>(stride);
  const int n = static_cast<int>(x);
  return x > static_cast<float>(n) ? n + 1 : n;
}

// Checks the feature-axis parameters shared by both layers.
inline void checkFeatureAxis(const char* name, int numFiltersIn, int numFeaturesIn, int numFiltersOut,
                             int kernelSizeFeature, int stride, bool validPad) {
  requirePositive(name, "num_filters_in", numFiltersIn);
  requirePositive(name, "num_features_in", numFeaturesIn);
  requirePositive(name, "num_filters_out", numFiltersOut);
  requirePositive(name, "kernel_size_feature", kernelSizeFeature);
  requirePositive(name, "stride", stride);
  if (validPad && kernelSizeFeature > numFeaturesIn)
    throw std::invalid_argument(std::string(name) + ": with valid padding kernel_size_feature (" +
                                std::to_string(kernelSizeFeature) + ") must not exceed num_features_in (" +
                                std::to_string(numFeaturesIn) + ")");
  checkedSize(name, "input frame size", int64_t(numFiltersIn) * numFeaturesIn);
  checkedSize(name, "output frame size",
              int64_t(numFiltersOut) * featuresOut(numFeaturesIn, kernelSizeFeature, stride, validPad));
}

}  // namespace detail

// Strided convolution across the feature axis of a single frame, valid or
// same padding. forward ADDS its result to the output frame. Stateless.
template <typename T>
class Conv1DStateless : public Layer<T> {
public:
  // Throws std::invalid_argument for a parameter below 1, for a kernel wider
  // than the features under valid padding, and for frames too large.
  Conv1DStateless(int numFiltersIn, int numFeaturesIn, int numFiltersOut, int kernelSize, int stride, bool validPad)
      : Layer<T>(checked(numFiltersIn, numFeaturesIn, numFiltersOut, kernelSize, stride, validPad),
                 checkedOut(numFiltersIn, numFeaturesIn, numFiltersOut, kernelSize, stride, validPad)),
        numFiltersIn(numFiltersIn),
        numFeaturesIn(numFeaturesIn),
        numFiltersOut(numFiltersOut),
        kernelSize(kernelSize),
        stride(stride),
        numFeaturesOut(detail::featuresOut(numFeaturesIn, kernelSize, stride, validPad)),
        validPad(validPad),
        kernelWeights(static_cast<size_t>(numFiltersOut), detail::Matrix<T>::Zero(numFiltersIn, kernelSize)) {
    if (!validPad) {
      const int r = numFeaturesIn % stride;
      const int total = r != 0 ? std::max(kernelSize - r, 0) : std::max(kernelSize - stride, 0);
      padLeft = total / 2;
      padRight = total - padLeft;
    }
  }

  // A copy is a fresh layer of the same parameters: its kernels are zero.
  Conv1DStateless(const Conv1DStateless& other)
      : Conv1DStateless(other.numFiltersIn, other.numFeaturesIn, other.numFiltersOut, other.kernelSize, other.stride,
                        other.validPad) {}
  Conv1DStateless& operator=(const Conv1DStateless& other) {
    if (this != &other) {
      Conv1DStateless fresh(other);
      swapWith(fresh);
    }
    return *this;
  }

  std::string getName() const override { return "conv1d_stateless"; }

  // GCC 12, inlining this into a caller whose input array it can see, does not
  // know that len stays within kernelSize * Fi floats of the frame and reports
  // Eigen's packet loads of the window as -Warray-bounds; the bounds are kept
  // by kLo and kHi below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
  void forward(const T* input, T* out) noexcept override {
    const int Fi = numFiltersIn, Fo = numFiltersOut;
    for (int j = 0; j < numFeaturesOut; ++j) {
      const int s = j * stride - padLeft;
      // Taps whose position lies inside the frame; the rest is zero padding.
      const int kLo = std::max(0, -s);
      const int kHi = std::min(kernelSize, numFeaturesIn - s);  // exclusive
      if (kHi <= kLo) continue;
      const int len = (kHi - kLo) * Fi;
      // Taps kLo..kHi-1 and positions s+kLo.. are both contiguous runs of
      // channel-fastest floats, so each output is one dot product.
      Eigen::Map<const detail::Vector<T>> window(input + (s + kLo) * Fi, len);
      for (int o = 0; o < Fo; ++o) {
        Eigen::Map<const detail::Vector<T>> taps(kernelWeights[o].data() + kLo * Fi, len);
        out[j * Fo + o] += taps.dot(window);
      }
    }
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  int getNumFeaturesOut() const { return numFeaturesOut; }
  int getPadLeft() const { return padLeft; }
  int getPadRight() const { return padRight; }

  int numFiltersIn;
  int numFeaturesIn;
  int numFiltersOut;
  int kernelSize;
  int stride;
  int numFeaturesOut;
  bool validPad;
  int padLeft = 0;
  int padRight = 0;
  // One Fi x K matrix per output channel (column-major, channel fastest);
  // element (i, k) multiplies channel i at the k-th window position. Written
  // directly by the owning layer.
  std::vector<detail::Matrix<T>> kernelWeights;

private:
  static int checked(int numFiltersIn, int numFeaturesIn, int numFiltersOut, int kernelSize, int stride,
                     bool validPad) {
    detail::checkFeatureAxis("Conv1DStateless", numFiltersIn, numFeaturesIn, numFiltersOut, kernelSize, stride,
                             validPad);
    return numFiltersIn * numFeaturesIn;
  }
  static int checkedOut(int numFiltersIn, int numFeaturesIn, int numFiltersOut, int kernelSize, int stride,
                        bool validPad) {
    checked(numFiltersIn, numFeaturesIn, numFiltersOut, kernelSize, stride, validPad);
    return numFiltersOut * detail::featuresOut(numFeaturesIn, kernelSize, stride, validPad);
  }

  void swapWith(Conv1DStateless& other) {
    std::swap(this->inSize, other.inSize);
    std::swap(this->outSize, other.outSize);
    std::swap(numFiltersIn, other.numFiltersIn);
    std::swap(numFeaturesIn, other.numFeaturesIn);
    std::swap(numFiltersOut, other.numFiltersOut);
    std::swap(kernelSize, other.kernelSize);
    std::swap(stride, other.stride);
    std::swap(numFeaturesOut, other.numFeaturesOut);
    std::swap(validPad, other.validPad);
    std::swap(padLeft, other.padLeft);
    std::swap(padRight, other.padRight);
    kernelWeights.swap(other.kernelWeights);
  }
};

// 2-D convolution: causal and dilated along time, strided with valid or same
// padding along the features. Built from one feature-axis convolution per
// time tap and a ring of R = dilation * (Kt - 1) + 1 partially summed output
// frames: each input frame is convolved once per time tap, into the ring slot
// where that tap's contribution will be output, and never stored.
template <typename T>
class Conv2D : public Layer<T> {
public:
  // Throws std::invalid_argument for a parameter below 1, for a feature
  // kernel wider than the features under valid padding, and for sizes too
  // large.
  Conv2D(int numFiltersIn, int numFeaturesIn, int numFiltersOut, int kernelSizeTime, int kernelSizeFeature,
         int dilationRate, int stride, bool validPad)
      : Layer<T>(checked(numFiltersIn, numFeaturesIn, numFiltersOut, kernelSizeTime, kernelSizeFeature, dilationRate,
                         stride, validPad),
                 checkedOut(numFiltersIn, numFeaturesIn, numFiltersOut, kernelSizeTime, kernelSizeFeature,
                            dilationRate, stride, validPad)),
        numFiltersIn(numFiltersIn),
        numFeaturesIn(numFeaturesIn),
        numFiltersOut(numFiltersOut),
        kernelSizeTime(kernelSizeTime),
        kernelSizeFeature(kernelSizeFeature),
        dilationRate(dilationRate),
        stride(stride),
        numFeaturesOut(detail::featuresOut(numFeaturesIn, kernelSizeFeature, stride, validPad)),
        receptiveField(dilationRate * (kernelSizeTime - 1) + 1),
        validPad(validPad),
        timeTapLayers(static_cast<size_t>(kernelSizeTime),
                      Conv1DStateless<T>(numFiltersIn, numFeaturesIn, numFiltersOut, kernelSizeFeature, stride,
                                         validPad)),
        state(static_cast<size_t>(receptiveField), detail::Matrix<T>::Zero(numFiltersOut, numFeaturesOut)),
        bias(detail::Vector<T>::Zero(numFiltersOut)) {}

  std::string getName() const override { return "conv2d"; }

  void reset() override {
    stateIndex = 0;
    for (auto& slot : state) slot.setZero();
  }

  void forward(const T* input, T* out) noexcept override {
    const int R = receptiveField;
    for (int t = 0; t < kernelSizeTime; ++t) {
      // Tap t's share of this frame is output (Kt - 1 - t) * D frames later.
      const int slot = (R + stateIndex - t * dilationRate - 1) % R;
      timeTapLayers[t].forward(input, state[slot].data());
    }
    // Ring slots are numFiltersOut x numFeaturesOut, column-major: the same
    // feature-major layout as the output frame.
    auto& current = state[stateIndex];
    Eigen::Map<detail::Matrix<T>>(out, numFiltersOut, numFeaturesOut) = current.colwise() + bias;
    current.setZero();
    stateIndex = (stateIndex + 1) % R;
  }

  // weights[t][o][i][k]: time tap t (0 the oldest frame of the window),
  // output filter o, input filter i, feature tap k. A level shorter than the
  // layer raises std::out_of_range; the weights written before stay.
  void setWeights(const std::vector<std::vector<std::vector<std::vector<T>>>>& weights) {
    for (int t = 0; t < kernelSizeTime; ++t) {
      const auto& tap = weights.at(t);
      for (int o = 0; o < numFiltersOut; ++o)
        for (int i = 0; i < numFiltersIn; ++i)
          for (int k = 0; k < kernelSizeFeature; ++k)
            timeTapLayers[t].kernelWeights[o](i, k) = tap.at(o).at(i).at(k);
    }
  }

  // The first numFiltersOut values are the biases of the output filters.
  void setBias(const std::vector<T>& values) {
    detail::requireAtLeast("Conv2D::setBias", "values", numFiltersOut, values.size());
    for (int o = 0; o < numFiltersOut; ++o) bias(o) = values[o];
  }

  int getNumFeaturesOut() const { return numFeaturesOut; }
  int getReceptiveField() const { return receptiveField; }
  const std::vector<Conv1DStateless<T>>& getTimeTapLayers() const { return timeTapLayers; }
  const detail::Vector<T>& getBias() const { return bias; }

private:
  static int checked(int numFiltersIn, int numFeaturesIn, int numFiltersOut, int kernelSizeTime,
                     int kernelSizeFeature, int dilationRate, int stride, bool validPad) {
    const char* name = "Conv2D";
    detail::checkFeatureAxis(name, numFiltersIn, numFeaturesIn, numFiltersOut, kernelSizeFeature, stride, validPad);
    detail::requirePositive(name, "kernel_size_time", kernelSizeTime);
    detail::requirePositive(name, "dilation", dilationRate);
    const int64_t field = int64_t(dilationRate) * (kernelSizeTime - 1) + 1;
    detail::checkedSize(name, "receptive field (dilation * (kernel_size_time - 1) + 1)", field);
    detail::checkedSize(name, "ring size in floats",
                        field * numFiltersOut * detail::featuresOut(numFeaturesIn, kernelSizeFeature, stride, validPad));
    return numFiltersIn * numFeaturesIn;
  }
  static int checkedOut(int numFiltersIn, int numFeaturesIn, int numFiltersOut, int kernelSizeTime,
                        int kernelSizeFeature, int dilationRate, int stride, bool validPad) {
    checked(numFiltersIn, numFeaturesIn, numFiltersOut, kernelSizeTime, kernelSizeFeature, dilationRate, stride,
            validPad);
    return numFiltersOut * detail::featuresOut(numFeaturesIn, kernelSizeFeature, stride, validPad);
  }

  int numFiltersIn;
  int numFeaturesIn;
  int numFiltersOut;
  int kernelSizeTime;
  int kernelSizeFeature;
  int dilationRate;
  int stride;
  int numFeaturesOut;
  int receptiveField;
  bool validPad;
  std::vector<Conv1DStateless<T>> timeTapLayers;
  // R partial output frames, each numFiltersOut x numFeaturesOut.
  std::vector<detail::Matrix<T>> state;
  // The ring slot that is output next.
  int stateIndex = 0;
  detail::Vector<T> bias;
};

}  // namespace Lamina
