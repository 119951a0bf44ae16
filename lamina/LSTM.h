// Long short-term memory layer, one time step per forward; the output is the
// new hidden state h (H floats). The gate blocks of every weight row are held
// in the order forget f, input i, output o, candidate c~; Keras-style files
// order them i, f, c~, o, and callers reorder before the setters.
//   c' = f * c + i * tanh(c~),  h' = o * tanh(c')  (f, i, o after the sigmoid)
#pragma once

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "common/GateProduct.h"
#include "lamina/LSTMKernel.h"
#include "lamina/Layer.h"
#include "lamina/MathsProviders.h"

namespace Lamina {

template <typename T, typename MathsProvider>
class LSTMLayer : public Layer<T> {
public:
  // Throws std::invalid_argument for a size below 1 or too large.
  LSTMLayer(int inSize, int outSize)
      : Layer<T>(checked(inSize, outSize), outSize),
        gateWeights(detail::Matrix<T>::Zero(4 * outSize, inSize + outSize + 1)),
        extendedInput(detail::Vector<T>::Zero(inSize + outSize + 1)),
        gateSums(detail::Vector<T>::Zero(4 * outSize)),
        sigmoidGates(detail::Vector<T>::Zero(3 * outSize)),
        candidate(detail::Vector<T>::Zero(outSize)),
        cellTanh(detail::Vector<T>::Zero(outSize)),
        hiddenState(detail::Vector<T>::Zero(outSize)),
        cellState(detail::Vector<T>::Zero(outSize)) {
    extendedInput(inSize + outSize) = T(1);
    if constexpr (kPackedStep) {
      packedKernels = detail::lstmPackedKernels(inSize, outSize);
      const int Hp = packedKernels.paddedUnits;
      packedWeights = detail::Vector<float>::Zero(Eigen::Index(4) * Hp * (inSize + outSize + 1));
      packedState = detail::Vector<float>::Zero(inSize + Hp);
      packedCell = detail::Vector<float>::Zero(Hp);
      packedSums = detail::Vector<float>::Zero(4 * Hp);
      step = &packedForward;
    } else if constexpr (std::is_same_v<T, float>) {
      // Picked once: a fixed-size step for the common shapes (a first layer
      // on one input, or a further layer on one of the same size).
      step = &generalStep;
      Ravlin::detail::WithFixedHiddenSize(outSize, [&]<int H>() {
        if (inSize == 1) step = &fixedStep<1, H>;
        else if (inSize == H) step = &fixedStep<H, H>;
      });
    }
  }

  std::string getName() const override { return "lstm"; }

  void reset() override {
    hiddenState.setZero();
    cellState.setZero();
    extendedInput.setZero();
    extendedInput(this->inSize + this->outSize) = T(1);
    if constexpr (kPackedStep) {
      packedState.setZero();
      packedCell.setZero();
    }
  }

  // The hidden state the next step reads and the cell state.
  bool hasFiniteState() const override {
    const int I = this->inSize, H = this->outSize;
    if constexpr (kPackedStep) return packedState.segment(I, H).allFinite() && packedCell.head(H).allFinite();
    return extendedInput.segment(I, H).allFinite() && cellState.allFinite();
  }

  void forward(const T* input, T* out) noexcept override {
    if constexpr (std::is_same_v<T, float>) {
      step(*this, input, out);
    } else {
      const int I = this->inSize, H = this->outSize;
      extendedInput.head(I) = Eigen::Map<const detail::Vector<T>>(input, I);
      // Input, previous hidden state and bias (the constant 1) in one product.
      gateSums.noalias() = gateWeights * extendedInput;
      sigmoidGates = gateSums.head(3 * H);
      candidate.array() = MathsProvider::tanh(gateSums.tail(H).array());
      sigmoidGates.array() = MathsProvider::sigmoid(sigmoidGates.array());
      for (int j = 0; j < H; ++j) {
        const T ic = sigmoidGates(H + j) * candidate(j);
        cellState(j) = std::fma(cellState(j), sigmoidGates(j), ic);
      }
      cellTanh.array() = MathsProvider::tanh(cellState.array());
      hiddenState = sigmoidGates.segment(2 * H, H).cwiseProduct(cellTanh);
      extendedInput.segment(I, H) = hiddenState;
      Eigen::Map<detail::Vector<T>>(out, H) = hiddenState;
    }
  }

  // Whether stepsWithHead can run: float, the fast provider, one input.
  bool hasStepsWithHead() const { return packedKernels.headSteps != nullptr; }

  // n steps on one input each, in[0..n), every step followed by a one-output
  // dense head on the new hidden state, bias + sum_k headWeights[k] h[k] (the
  // dense layer's own dot product), written to out[0..n); the state advances
  // as by n forwards, and the last hidden state is copied to lastHidden (H
  // floats). Only where hasStepsWithHead(). Allocates nothing.
  void stepsWithHead(const float* in, float* out, size_t n, const float* headWeights, float headBias,
                     float* lastHidden) noexcept
    requires std::is_same_v<T, float>
  {
    packedKernels.headSteps(packedWeights.data(), packedState.data(), packedCell.data(), packedSums.data(),
                            this->outSize, in, out, n, headWeights, headBias);
    for (int j = 0; j < this->outSize; ++j) lastHidden[j] = packedState(1 + j);
  }

  // rows[i]: the 4H weights from input i, blocks f, i, o, c~. At least I rows
  // of at least 4H values; extra ignored.
  void setInputWeights(const std::vector<std::vector<T>>& rows) {
    copyColumns("LSTMLayer::setInputWeights", rows, 0, this->inSize);
    repack();
  }
  // rows[j]: the 4H weights from hidden unit j, blocks f, i, o, c~.
  void setRecurrentWeights(const std::vector<std::vector<T>>& rows) {
    copyColumns("LSTMLayer::setRecurrentWeights", rows, this->inSize, this->outSize);
    repack();
  }
  // The first 4H values: the gate biases, blocks f, i, o, c~.
  void setBiasWeights(const std::vector<T>& values) {
    const int G = 4 * this->outSize, c = this->inSize + this->outSize;
    detail::requireAtLeast("LSTMLayer::setBiasWeights", "values", G, values.size());
    for (int r = 0; r < G; ++r) gateWeights(r, c) = values[r];
    repack();
  }

  // 4H x (I + H + 1): input kernel, recurrent kernel, bias column.
  const detail::Matrix<T>& getGateWeights() const { return gateWeights; }

private:
  // The float layer with the fast provider runs the packed step of
  // lamina/LSTMKernel.h; every other instance its own steps below.
  static constexpr bool kPackedStep =
      std::is_same_v<T, float> && std::is_same_v<MathsProvider, Ravlin::FastMathsProvider>;

  static int checked(int inSize, int outSize) {
    detail::requirePositive("LSTMLayer", "input size", inSize);
    detail::requirePositive("LSTMLayer", "hidden size", outSize);
    detail::checkedSize("LSTMLayer", "gate rows (4 * hidden size)", int64_t(4) * outSize);
    detail::checkedSize("LSTMLayer", "input size + hidden size + 1", int64_t(inSize) + outSize + 1);
    return inSize;
  }

  // gateWeights(r, first + c) = rows[c][r] for c < n.
  void copyColumns(const char* where, const std::vector<std::vector<T>>& rows, int first, int n) {
    const Eigen::Index G = gateWeights.rows();
    detail::requireAtLeast(where, "rows", n, rows.size());
    for (int c = 0; c < n; ++c) detail::requireAtLeast(where, "values per row", G, rows[c].size());
    for (int c = 0; c < n; ++c)
      for (Eigen::Index r = 0; r < G; ++r) gateWeights(r, first + c) = rows[c][r];
  }

  // One float step with sizes I and H, constant where the caller inlines it
  // with constants (NI, NH: Eigen's sizes, Dynamic for the general step). The
  // bias column starts the product and the columns follow in order; the
  // activations run on whole blocks through the maths provider.
  template <int NI, int NH>
  VEK_ALWAYS_INLINE void floatStep(const float* input, float* out, int I, int H) {
    floatKernel<NI, NH>(gateWeights.data(), input, out, extendedInput.data(), gateSums.data(), sigmoidGates.data(),
                        candidate.data(), cellState.data(), cellTanh.data(), hiddenState.data(), I, H);
  }

  // The step on the layer's buffers, none of which overlaps another.
  template <int NI, int NH>
  VEK_ALWAYS_INLINE static void floatKernel(const float* __restrict w, const float* __restrict input,
                                            float* __restrict out, float* __restrict ext, float* __restrict sums,
                                            float* __restrict sig, float* __restrict cand, float* __restrict cell,
                                            float* __restrict ct, float* __restrict hidden, int I, int H) {
    constexpr int N3 = NH == Eigen::Dynamic ? Eigen::Dynamic : 3 * NH;
    using ArrayH = Eigen::Array<float, NH, 1>;
    using Array3H = Eigen::Array<float, N3, 1>;
    for (int j = 0; j < I; ++j) ext[j] = input[j];
    Ravlin::detail::GateProduct(w, ext, w + size_t(I + H) * size_t(4 * H), sums, size_t(4 * H), size_t(I + H));
    Eigen::Map<Array3H>(sig, 3 * H) = MathsProvider::sigmoid(Eigen::Map<const Array3H>(sums, 3 * H));
    Eigen::Map<ArrayH>(cand, H) = MathsProvider::tanh(Eigen::Map<const ArrayH>(sums + 3 * H, H));
    for (int j = 0; j < H; ++j) cell[j] = std::fma(cell[j], sig[j], sig[H + j] * cand[j]);
    Eigen::Map<ArrayH>(ct, H) = MathsProvider::tanh(Eigen::Map<const ArrayH>(cell, H));
    for (int j = 0; j < H; ++j) {
      const float h = sig[2 * H + j] * ct[j];
      hidden[j] = h;
      ext[I + j] = h;
      out[j] = h;
    }
  }

  // The packed copy of gateWeights that the packed step reads (layout at the
  // top of lamina/LSTMKernel.h, padded as the picked kernels ask), refreshed
  // by every setter.
  void repack() {
    if constexpr (kPackedStep) {
      const int I = this->inSize, H = this->outSize, Hp = packedKernels.paddedUnits;
      for (int k = 0; k <= I + H; ++k)
        for (int g = 0; g < 4; ++g)
          for (int u = 0; u < H; ++u)
            packedWeights(Eigen::Index(k) * 4 * Hp + g * Hp + u) = gateWeights(g * H + u, k);
    }
  }

  static void packedForward(LSTMLayer& self, const T* input, T* out) {
    const int I = self.inSize, H = self.outSize;
    float* xh = self.packedState.data();
    for (int j = 0; j < I; ++j) xh[j] = input[j];
    self.packedKernels.step(self.packedWeights.data(), xh, self.packedCell.data(), self.packedSums.data(), I, H);
    for (int j = 0; j < H; ++j) out[j] = xh[I + j];
  }

  template <int NI, int NH>
  static void fixedStep(LSTMLayer& self, const T* input, T* out) {
    self.template floatStep<NI, NH>(input, out, NI, NH);
  }
  static void generalStep(LSTMLayer& self, const T* input, T* out) {
    self.template floatStep<Eigen::Dynamic, Eigen::Dynamic>(input, out, self.inSize, self.outSize);
  }

  void (*step)(LSTMLayer&, const T*, T*) = nullptr;  // float only
  detail::LSTMPackedKernels packedKernels;  // float with the fast provider only
  detail::Matrix<T> gateWeights;
  // I + H + 1: the input frame, the previous hidden state, a constant 1.
  detail::Vector<T> extendedInput;
  detail::Vector<T> gateSums;
  // 3H: f, i, o after the sigmoid.
  detail::Vector<T> sigmoidGates;
  detail::Vector<T> candidate;
  detail::Vector<T> cellTanh;
  detail::Vector<T> hiddenState;
  detail::Vector<T> cellState;
  // The packed step's weights and state (float with the fast provider only):
  // 4 Hp x (I + H + 1) weights, the inputs and Hp hidden values, Hp cell
  // values, 4 Hp gate sums.
  detail::Vector<float> packedWeights;
  detail::Vector<float> packedState;
  detail::Vector<float> packedCell;
  detail::Vector<float> packedSums;
};

}  // namespace Lamina
