// The engine's own run-time-sized WaveNet: any list of non-gated tanh layer
// arrays from a core-format "WaveNet" file, processed in chunks of at most 64
// frames over per-layer linear histories.
//
// All matrices are column-major, channels as rows and frames as columns. The
// products run on the shared WaveNet kernels (common/WaveNetKernels.h), whose
// weight packs are made when the weights are loaded; processing and prewarm
// allocate nothing at any size.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>

#include "common/WaveNetKernels.h"
#include "frontend/NeuralModel.h"

namespace Ravlin {

// y = W x (+ b): W is out x in.
class DenseLayer {
public:
  DenseLayer(size_t inSize, size_t outSize, bool hasBias);
  // Consumes out x in weights row by row, then out bias values when present,
  // and packs them for the kernels.
  void SetWeights(const float*& it);
  // output (out x n, column stride outStride) = W input (in x n) + b on every
  // column; overwrites it.
  void Process(const float* input, ptrdiff_t inStride, float* output, ptrdiff_t outStride, size_t n) const {
    packed.Apply(input, inStride, nullptr, 0, output, outStride, n);
  }

  size_t inSize;
  size_t outSize;
  bool hasBias;
  Eigen::MatrixXf weights;  // out x in
  Eigen::VectorXf bias;     // out, empty without bias
  kernels::PackedDense packed;
};

class WaveNetLayer {
public:
  WaveNetLayer(size_t conditionSize, size_t channels, size_t kernelSize, size_t dilation);
  // Consumes convolution weights (out, in, tap), bias, input mixin, 1x1 weights and bias.
  void SetWeights(const float*& it);
  // One chunk of n frames (1..64): reads this layer's history at its write
  // position, adds the activations to `acc`, writes columns q.. q+n-1 of `dst`
  // and advances the write position (rewinding when the next chunk would not fit).
  void Process(const Eigen::Ref<const Eigen::RowVectorXf>& condition, Eigen::Ref<Eigen::MatrixXf> acc,
               Eigen::Ref<Eigen::MatrixXf> dst, size_t q, size_t n);

  size_t channels;
  size_t kernelSize;
  size_t dilation;
  std::vector<Eigen::MatrixXf> taps;  // K of Ch x Ch; tap t reads D (K-1-t) frames back
  Eigen::VectorXf convBias;           // Ch
  DenseLayer inputMixin;              // condition_size -> Ch, no bias
  DenseLayer conv1x1;                 // Ch -> Ch, with bias
  Eigen::MatrixXf activation;         // Ch x 64
  Eigen::MatrixXf history;            // Ch x (1600 + R)
  size_t receptive;                   // R = D (K-1)
  size_t writePos = 0;
  kernels::PackedWaveNetLayer kernel;  // taps, bias, mixin and 1x1 packed by SetWeights
};

class WaveNetLayerArray {
public:
  WaveNetLayerArray(size_t inputSize, size_t conditionSize, size_t headSize, size_t channels, size_t kernelSize,
                    bool headBias, std::vector<size_t> dilations);
  void SetWeights(const float*& it);
  // One frame through the array with each layer's look-back filled with the
  // frame it receives (the settled state under a constant input).
  void Prewarm(const Eigen::Ref<const Eigen::VectorXf>& input, const Eigen::Ref<const Eigen::RowVectorXf>& condition,
               Eigen::Ref<Eigen::MatrixXf> headAcc);

  size_t channels;
  std::vector<WaveNetLayer> layers;
  DenseLayer rechannel;      // input_size -> Ch, no bias
  DenseLayer headRechannel;  // Ch -> head_size
  size_t lastLayerIndex;
  Eigen::MatrixXf output;     // Ch x 64
  Eigen::MatrixXf headOutput; // head_size x 64
};

class WaveNetModel {
public:
  explicit WaveNetModel(std::vector<WaveNetLayerArray> arrays);
  // One chunk of n frames, 1 <= n <= 64.
  void Process(const float* input, float* output, size_t n);
  void Prewarm();

  std::vector<WaveNetLayerArray> arrays;
  size_t lastArrayIndex;
  Eigen::MatrixXf headAccumulator;  // channels of the first array x 64
  float headScale = 1.0f;
  size_t maxFrameCount = 64;
};

class InternalWaveNetModelDyn : public InternalModel {
public:
  ~InternalWaveNetModelDyn() override = default;
  EModelLoadMode GetLoadMode() override { return EModelLoadMode::Internal; }
  // Largest chunk handed to the network: 1..64 unchanged, anything else 64.
  void SetMaxAudioBufferSize(int size) override;
  void Process(float* input, float* output, size_t numFrames) override;
  void Prewarm() override;
  // Validates the configuration and the weight count, then builds the network.
  bool CreateModelFromVEKJson(const nlohmann::json& doc) override;

  std::unique_ptr<WaveNetModel> model;
};

}  // namespace Ravlin
