// Causal, dilated 1-D convolution over time with channel groups.
//
// Each frame is a vector of I channels. The layer keeps the last
// stateSize = dilation * (K - 1) + 1 frames in a ring of columns, so a frame
// is written once and never shifted; tap k reads the frame k * dilation
// frames back (tap 0 the frame just written).
#pragma once

#include <vector>

#include "lamina/Layer.h"

namespace Lamina {

template <typename T>
class Conv1D : public Layer<T> {
public:
  // Throws std::invalid_argument for a size, kernel size, dilation or group
  // count below 1, for a group count that does not divide both sizes, and
  // for a history too long to index.
  Conv1D(int inSize, int outSize, int kernelSize, int dilation, int groups)
      : Layer<T>(checked(inSize, outSize, kernelSize, dilation, groups), outSize),
        dilationRate(dilation),
        kernelSize(kernelSize),
        stateSize(dilation * (kernelSize - 1) + 1),
        groups(groups),
        filtersPerGroup(inSize / groups),
        channelsPerGroup(outSize / groups),
        kernelWeights(static_cast<size_t>(outSize), detail::Matrix<T>::Zero(inSize / groups, kernelSize)),
        bias(detail::Vector<T>::Zero(outSize)),
        state(detail::Matrix<T>::Zero(inSize, stateSize)),
        stateCols(detail::Matrix<T>::Zero(inSize / groups, kernelSize)),
        tapIndices(static_cast<size_t>(kernelSize), 0) {}

  std::string getName() const override { return "conv1d"; }

  void reset() override {
    statePointer = 0;
    state.setZero();
    stateCols.setZero();
    std::fill(tapIndices.begin(), tapIndices.end(), 0);
  }

  void forward(const T* input, T* out) noexcept override {
    state.col(statePointer) = Eigen::Map<const detail::Vector<T>>(input, this->inSize);
    for (int k = 0; k < kernelSize; ++k) tapIndices[k] = (stateSize + statePointer - k * dilationRate) % stateSize;

    if (groups == 1) {
      for (int k = 0; k < kernelSize; ++k) stateCols.col(k) = state.col(tapIndices[k]);
      for (int o = 0; o < this->outSize; ++o) out[o] = bias(o) + kernelWeights[o].cwiseProduct(stateCols).sum();
    } else {
      // Outputs of one group are adjacent, so its input rows are gathered
      // once per group.
      for (int g = 0; g < groups; ++g) {
        for (int k = 0; k < kernelSize; ++k)
          stateCols.col(k) = state.col(tapIndices[k]).segment(g * filtersPerGroup, filtersPerGroup);
        for (int o = g * channelsPerGroup; o < (g + 1) * channelsPerGroup; ++o)
          out[o] = bias(o) + kernelWeights[o].cwiseProduct(stateCols).sum();
      }
    }

    statePointer = (statePointer + 1) % stateSize;
  }

  // weights[o][i][k]: output o, input channel i of its group, tap k (tap 0
  // the newest frame). At least O x (I / groups) x K values; extra ignored.
  void setWeights(const std::vector<std::vector<std::vector<T>>>& weights) {
    const char* where = "Conv1D::setWeights";
    detail::requireAtLeast(where, "output channels", kernelWeights.size(), weights.size());
    for (size_t o = 0; o < kernelWeights.size(); ++o) {
      detail::requireAtLeast(where, "input channels", filtersPerGroup, weights[o].size());
      for (int i = 0; i < filtersPerGroup; ++i) detail::requireAtLeast(where, "taps", kernelSize, weights[o][i].size());
    }
    for (size_t o = 0; o < kernelWeights.size(); ++o)
      for (int i = 0; i < filtersPerGroup; ++i)
        for (int k = 0; k < kernelSize; ++k) kernelWeights[o](i, k) = weights[o][i][k];
  }

  // The first O values are the biases of outputs 0 to O-1.
  void setBias(const std::vector<T>& values) {
    detail::requireAtLeast("Conv1D::setBias", "values", this->outSize, values.size());
    for (int o = 0; o < this->outSize; ++o) bias(o) = values[o];
  }

  int getKernelSize() const { return kernelSize; }
  int getDilationRate() const { return dilationRate; }
  int getStateSize() const { return stateSize; }
  int getGroups() const { return groups; }
  // Output o's kernel: (I / groups) x K, column k the tap k frames * dilation back.
  const detail::Matrix<T>& getKernelWeights(int o) const { return kernelWeights[o]; }
  const detail::Vector<T>& getBias() const { return bias; }

private:
  static int checked(int inSize, int outSize, int kernelSize, int dilation, int groups) {
    const char* name = "Conv1D";
    detail::requirePositive(name, "input size", inSize);
    detail::requirePositive(name, "output size", outSize);
    detail::requirePositive(name, "kernel size", kernelSize);
    detail::requirePositive(name, "dilation", dilation);
    detail::requirePositive(name, "groups", groups);
    if (inSize % groups != 0 || outSize % groups != 0)
      throw std::invalid_argument("Conv1D: groups (" + std::to_string(groups) + ") must divide the input size (" +
                                  std::to_string(inSize) + ") and the output size (" + std::to_string(outSize) + ")");
    const int64_t history = int64_t(dilation) * (kernelSize - 1) + 1;
    detail::checkedSize(name, "history length (dilation * (kernel size - 1) + 1)", history);
    detail::checkedSize(name, "history size in floats", history * inSize);
    return inSize;
  }

  int dilationRate;
  int kernelSize;
  int stateSize;
  int groups;
  int filtersPerGroup;
  int channelsPerGroup;
  // One (I / groups) x K matrix per output channel.
  std::vector<detail::Matrix<T>> kernelWeights;
  detail::Vector<T> bias;
  // I x stateSize: the history ring, one frame per column.
  detail::Matrix<T> state;
  // (I / groups) x K: the tapped columns of one group.
  detail::Matrix<T> stateCols;
  std::vector<int> tapIndices;
  // The ring column that receives the next frame.
  int statePointer = 0;
};

}  // namespace Lamina
