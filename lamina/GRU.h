// Gated recurrent unit, one time step per forward; the output is the new
// hidden state h (H floats). Gate blocks of every weight row, in order:
// update z, reset r, candidate c (the order of Keras-style files). The reset
// gate scales the whole recurrent candidate term, recurrent bias included:
//   z = sigmoid(Wz x + bz + Uz h + cz), r = sigmoid(Wr x + br + Ur h + cr)
//   c = tanh(Wc x + bc + r * (Uc h + cc)),  h' = (1 - z) * c + z * h
#pragma once

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "common/GateProduct.h"
#include "lamina/GRUKernel.h"
#include "lamina/Layer.h"
#include "lamina/MathsProviders.h"

namespace Lamina {

template <typename T, typename MathsProvider>
class GRULayer : public Layer<T> {
public:
  // Throws std::invalid_argument for a size below 1 or too large.
  GRULayer(int inSize, int outSize)
      : Layer<T>(checked(inSize, outSize), outSize),
        inputWeights(detail::Matrix<T>::Zero(3 * outSize, inSize + 1)),
        recurrentWeights(detail::Matrix<T>::Zero(3 * outSize, outSize + 1)),
        extendedInput(detail::Vector<T>::Zero(inSize + 1)),
        extendedState(detail::Vector<T>::Zero(outSize + 1)),
        inputProducts(detail::Vector<T>::Zero(3 * outSize)),
        recurrentProducts(detail::Vector<T>::Zero(3 * outSize)),
        gateValues(detail::Vector<T>::Zero(2 * outSize)),
        candidate(detail::Vector<T>::Zero(outSize)) {
    extendedInput(inSize) = T(1);
    extendedState(outSize) = T(1);
    if constexpr (kFastStep) {
      // The fast provider's steps come from lamina/GRUKernel.cpp, in a
      // portable build from its copy for this CPU.
      fastStep = detail::gruFastStep(inSize, outSize);
      step = &fastForward;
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

  std::string getName() const override { return "gru"; }

  void reset() override {
    extendedState.setZero();
    extendedState(this->outSize) = T(1);
  }

  bool hasFiniteState() const override { return extendedState.head(this->outSize).allFinite(); }

  void forward(const T* input, T* out) noexcept override {
    if constexpr (std::is_same_v<T, float>) {
      step(*this, input, out);
    } else {
      const int I = this->inSize, H = this->outSize;
      extendedInput.head(I) = Eigen::Map<const detail::Vector<T>>(input, I);
      // Both biases enter through the constant 1 of the extended vectors.
      inputProducts.noalias() = inputWeights * extendedInput;
      recurrentProducts.noalias() = recurrentWeights * extendedState;
      gateValues.array() =
          MathsProvider::sigmoid((inputProducts.head(2 * H) + recurrentProducts.head(2 * H)).array());
      for (int j = 0; j < H; ++j)
        candidate(j) = std::fma(gateValues(H + j), recurrentProducts(2 * H + j), inputProducts(2 * H + j));
      candidate.array() = MathsProvider::tanh(candidate.array());
      for (int j = 0; j < H; ++j)
        extendedState(j) = std::fma(extendedState(j) - candidate(j), gateValues(j), candidate(j));
      Eigen::Map<detail::Vector<T>>(out, H) = extendedState.head(H);
    }
  }

  // rows[i]: the 3H weights from input i (blocks z, r, c). At least I rows of
  // at least 3H values; extra ignored.
  void setInputWeights(const std::vector<std::vector<T>>& rows) {
    copyColumns("GRULayer::setInputWeights", inputWeights, rows, this->inSize);
  }
  // rows[j]: the 3H weights from hidden unit j.
  void setRecurrentWeights(const std::vector<std::vector<T>>& rows) {
    copyColumns("GRULayer::setRecurrentWeights", recurrentWeights, rows, this->outSize);
  }
  // rows[0]: the input bias, rows[1]: the recurrent bias, 3H values each.
  void setBiasWeights(const std::vector<std::vector<T>>& rows) {
    const char* where = "GRULayer::setBiasWeights";
    const int G = 3 * this->outSize;
    detail::requireAtLeast(where, "rows", 2, rows.size());
    detail::requireAtLeast(where, "values per row", G, rows[0].size());
    detail::requireAtLeast(where, "values per row", G, rows[1].size());
    for (int r = 0; r < G; ++r) {
      inputWeights(r, this->inSize) = rows[0][r];
      recurrentWeights(r, this->outSize) = rows[1][r];
    }
  }

  // 3H x (I + 1): input kernel, then the input bias column.
  const detail::Matrix<T>& getInputWeights() const { return inputWeights; }
  // 3H x (H + 1): recurrent kernel, then the recurrent bias column.
  const detail::Matrix<T>& getRecurrentWeights() const { return recurrentWeights; }

private:
  static int checked(int inSize, int outSize) {
    detail::requirePositive("GRULayer", "input size", inSize);
    detail::requirePositive("GRULayer", "hidden size", outSize);
    detail::checkedSize("GRULayer", "gate rows (3 * hidden size)", int64_t(3) * outSize);
    detail::checkedSize("GRULayer", "input size + 1", int64_t(inSize) + 1);
    return inSize;
  }

  // matrix(r, c) = rows[c][r] for the first n columns.
  static void copyColumns(const char* where, detail::Matrix<T>& matrix, const std::vector<std::vector<T>>& rows,
                          int n) {
    const Eigen::Index G = matrix.rows();
    detail::requireAtLeast(where, "rows", n, rows.size());
    for (int c = 0; c < n; ++c) detail::requireAtLeast(where, "values per row", G, rows[c].size());
    for (int c = 0; c < n; ++c)
      for (Eigen::Index r = 0; r < G; ++r) matrix(r, c) = rows[c][r];
  }

  static constexpr bool kFastStep =
      std::is_same_v<T, float> && std::is_same_v<MathsProvider, Ravlin::FastMathsProvider>;

  // One float step (lamina/GRUKernel.h) with sizes I and H, constant where
  // the caller inlines it with constants (NI, NH: Eigen's sizes, Dynamic for
  // the general step).
  template <int NI, int NH>
  VEK_ALWAYS_INLINE void floatStep(const float* input, float* out, int I, int H) {
    detail::gruFloatStep<NI, NH, MathsProvider>(inputWeights.data(), recurrentWeights.data(), input, out,
                                                inputProducts.data(), recurrentProducts.data(), gateValues.data(),
                                                candidate.data(), extendedState.data(), I, H);
  }

  static void fastForward(GRULayer& self, const T* input, T* out) {
    self.fastStep(self.inputWeights.data(), self.recurrentWeights.data(), input, out, self.inputProducts.data(),
                  self.recurrentProducts.data(), self.gateValues.data(), self.candidate.data(),
                  self.extendedState.data(), self.inSize, self.outSize);
  }

  template <int NI, int NH>
  static void fixedStep(GRULayer& self, const T* input, T* out) {
    self.template floatStep<NI, NH>(input, out, NI, NH);
  }
  static void generalStep(GRULayer& self, const T* input, T* out) {
    self.template floatStep<Eigen::Dynamic, Eigen::Dynamic>(input, out, self.inSize, self.outSize);
  }

  void (*step)(GRULayer&, const T*, T*) = nullptr;  // float only
  detail::GRUFastStep fastStep = nullptr;          // float with the fast provider only
  detail::Matrix<T> inputWeights;
  detail::Matrix<T> recurrentWeights;
  // I + 1: the input frame, then a constant 1.
  detail::Vector<T> extendedInput;
  // H + 1: the hidden state h, then a constant 1.
  detail::Vector<T> extendedState;
  detail::Vector<T> inputProducts;
  detail::Vector<T> recurrentProducts;
  // 2H: z, then r.
  detail::Vector<T> gateValues;
  detail::Vector<T> candidate;
};

}  // namespace Lamina
