/*
 * Runs a stack of LSTM layers whose sizes are known only at load time, one sample at a time, with
 * recurrent state kept between calls. Both loaders drop the old network, check the file's sizes
 * and prewarm cost, fill a new LSTMModel and install it only when it is complete. Each layer holds
 * its input and hidden state side by side in one vector, so a single matrix covers both. Each
 * layer also remembers its initial state, which lets a network that has run into an infinity or a
 * NaN be restarted without a reload.
 */
#include "internal/lstm/InternalLSTMModelDyn.h"

#include <algorithm>

#include "common/KernelIsa.h"
#include "common/LoadWork.h"
#include "frontend/NeuralModelLoader.h"
#include "internal/lstm/LSTMStep.h"

namespace Ravlin {

// The matrix has a block of hiddenSize_ rows for each of input gate, forget gate, cell candidate
// and output gate, and a column for each entry of combined. With one input and two hidden units it
// is 8 by 3, the blocks start at rows 0, 2, 4 and 6, and the hidden state starts at combined[1].
// The step routine is picked once here, so Process does no lookup.
LSTMLayer::LSTMLayer(size_t inputSize_, size_t hiddenSize_)
    : inputSize(inputSize_),
      hiddenSize(hiddenSize_),
      combinedSize(inputSize_ + hiddenSize_),
      gateCount(4 * hiddenSize_),
      gateMatrix(Eigen::MatrixXf::Zero(4 * hiddenSize_, inputSize_ + hiddenSize_)),
      gateBias(Eigen::VectorXf::Zero(4 * hiddenSize_)),
      combined(Eigen::VectorXf::Zero(inputSize_ + hiddenSize_)),
      gates(Eigen::VectorXf::Zero(4 * hiddenSize_)),
      cell(Eigen::VectorXf::Zero(hiddenSize_)),
      initialHidden(Eigen::VectorXf::Zero(hiddenSize_)),
      initialCell(Eigen::VectorXf::Zero(hiddenSize_)),
      inputGatePosition(0),
      forgetGatePosition(hiddenSize_),
      cellCandidatePosition(2 * hiddenSize_),
      outputGatePosition(3 * hiddenSize_),
      hiddenStatePosition(inputSize_),
      step(detail::LSTMLayerStepFor(inputSize_, hiddenSize_)) {}

void LSTMLayer::Process(const float* input) {
  // Only the head of combined is overwritten; its tail still holds the hidden state from the
  // previous call.
  std::copy(input, input + inputSize, combined.data());
  step(gateMatrix.data(), gateBias.data(), combined.data(), gates.data(), cell.data(), inputSize, hiddenSize);
}

// Copies without checking lengths, so the caller must have checked def first. Each run of
// gateCount values belongs to one input or hidden unit, which is one column of Eigen's
// column-major matrix: with two hidden units, recurrent values 8 to 15 fill column inputSize + 1.
// This source carries no initial state, so both states start at zero.
void LSTMLayer::SetWeights(const LSTMLayerDef& def) {
  for (size_t j = 0; j < inputSize; ++j) {
    std::copy_n(def.kernel.data() + j * gateCount, gateCount, gateMatrix.col(j).data());
  }
  for (size_t k = 0; k < hiddenSize; ++k) {
    std::copy_n(def.recurrentKernel.data() + k * gateCount, gateCount, gateMatrix.col(inputSize + k).data());
  }
  std::copy_n(def.bias.data(), gateCount, gateBias.data());
  combined.setZero();
  cell.setZero();
  initialHidden.setZero();
  initialCell.setZero();
}

// Reads the matrix row by row, although it is stored by column, then the bias, the hidden state
// and the cell state. It advances the caller's pointer with no bounds check: one input and two
// hidden units take 24 + 8 + 2 + 2 = 36 floats.
void LSTMLayer::ReadWeightStream(const float*& it) {
  for (size_t r = 0; r < gateCount; ++r) {
    for (size_t c = 0; c < combinedSize; ++c) gateMatrix(r, c) = *it++;
  }
  for (size_t r = 0; r < gateCount; ++r) gateBias(r) = *it++;
  for (size_t k = 0; k < hiddenSize; ++k) combined(hiddenStatePosition + k) = *it++;
  for (size_t k = 0; k < hiddenSize; ++k) cell(k) = *it++;
  // Kept because Process changes the live state, and RestartState must return to the values from
  // the file.
  initialHidden = combined.tail(Eigen::Index(hiddenSize));
  initialCell = cell;
}

// The input part of combined is left out because the next Process overwrites it.
bool LSTMLayer::StateIsFinite() const {
  return combined.tail(Eigen::Index(hiddenSize)).allFinite() && cell.allFinite();
}

void LSTMLayer::RestartState() {
  combined.tail(Eigen::Index(hiddenSize)) = initialHidden;
  cell = initialCell;
}

namespace detail {
LSTMLayerStep LSTMLayerStepFor(size_t I, size_t H) {
  return kernels::PickedTable<LSTMLayerStepTable>().step(I, H);
}
}  // namespace detail

LSTMModel::LSTMModel(size_t numLayers_, size_t hiddenSize_)
    : numLayers(numLayers_), lastLayer(numLayers_ - 1), hiddenSize(hiddenSize_),
      headWeights(Eigen::VectorXf::Zero(hiddenSize_)) {
  // With zero layers, lastLayer has already wrapped to the largest size_t in the initialiser list,
  // so the count is refused before anything uses it.
  if (numLayers_ == 0) detail::RefuseLSTM("a network needs at least one layer");
  layers.reserve(numLayers_);
  layers.emplace_back(1, hiddenSize_);
  for (size_t i = 1; i < numLayers_; ++i) layers.emplace_back(hiddenSize_, hiddenSize_);
}

float LSTMModel::Step(float sample) {
  layers[0].Process(&sample);
  // Each layer reads the hidden state that the layer before it has just computed for this same
  // sample, so the order matters.
  for (size_t j = 1; j < numLayers; ++j) layers[j].Process(layers[j - 1].Hidden());
  return detail::LSTMHead(headWeights.data(), layers[lastLayer].Hidden(), headBias, hiddenSize);
}

namespace {

// The prewarm runs 2048 steps of every layer; thousands of small layers take
// seconds of it for every megabyte of file. A step's fixed cost here is about
// twice the core cell's (80 ns for a cell of one unit). Sets the model's
// prewarm work.
void CheckPrewarmWork(InternalLSTMModelDyn& model, size_t numLayers, size_t hiddenSize) {
  using vek::common::work_add;
  using vek::common::work_mul;
  const auto H = static_cast<int64_t>(hiddenSize);
  // The first layer is costed apart because its input is one value wide. For hidden size 16 its
  // matrix takes 64 * 17 = 1088 products, against 64 * 32 = 2048 for each further layer.
  const int64_t first = work_add(work_mul(4 * H, 1 + H), 5 * H * vek::common::kActivationWork + 2 * vek::common::kCellWork);
  const int64_t further = work_add(work_mul(4 * H, 2 * H), 5 * H * vek::common::kActivationWork + 2 * vek::common::kCellWork);
  const int64_t work = work_add(work_add(first, work_mul(static_cast<int64_t>(numLayers) - 1, further)), H + 1);
  vek::common::check_prewarm_work("LSTM model of " + std::to_string(numLayers) + " layers of hidden size " +
                                      std::to_string(hiddenSize),
                                  InternalLSTMModelDyn::kPrewarmSamples, work);
  model.prewarmWork = work_mul(InternalLSTMModelDyn::kPrewarmSamples, work);
}

}  // namespace

// A NaN in the state feeds back into every later step and into the layers above, so one bad layer
// restarts them all. Returns true only when it restarted.
bool LSTMModel::RestartNonFiniteState() {
  bool finite = true;
  for (const LSTMLayer& layer : layers) finite = finite && layer.StateIsFinite();
  if (finite) return false;
  for (LSTMLayer& layer : layers) layer.RestartState();
  return true;
}

// No buffer depends on the block size, as samples are processed singly. The call serves instead to
// recover from a non-finite state, and it prewarms again only if a restart took place.
void InternalLSTMModelDyn::SetMaxAudioBufferSize(int size) {
  (void)size;
  if (network && network->RestartNonFiniteState()) NeuralModelImpl::Prewarm(2048, 64);
}

void InternalLSTMModelDyn::Process(float* input, float* output, size_t numSamples) {
  if (!network) {  // silence until a load succeeds
    std::fill(output, output + numSamples, 0.0f);
    return;
  }
  for (size_t n = 0; n < numSamples; ++n) output[n] = network->Step(input[n]);
}

void InternalLSTMModelDyn::Prewarm() {
  // Comes first so that the prewarm does not start from a non-finite state.
  if (network) network->RestartNonFiniteState();
  NeuralModelImpl::Prewarm(kPrewarmSamples, 64);
}

bool InternalLSTMModelDyn::CreateModelFromVEKJson(const nlohmann::json& doc) {
  // Dropped before anything can throw, so a failed load leaves the model silent and not running
  // the old network.
  network.reset();
  const nlohmann::json& config = doc.at("config");
  const size_t numLayers = detail::ReadLSTMSize(config.at("num_layers"), "num_layers");
  const size_t hiddenSize = detail::ReadLSTMSize(config.at("hidden_size"), "hidden_size");
  // The weight count bounds the network by the file's own size, so the
  // sizes are checked against it before anything is allocated.
  const size_t needed = detail::LSTMStreamCount(numLayers, hiddenSize);
  const std::vector<float> weights = detail::ReadLSTMStream(doc, needed, numLayers, hiddenSize);
  CheckPrewarmWork(*this, numLayers, hiddenSize);

  auto net = std::make_unique<LSTMModel>(numLayers, hiddenSize);
  const float* it = weights.data();
  // The stream holds the layers in order, then the head weights, then the head bias. One layer of
  // two hidden units uses 36 + 2 + 1 = 39 floats.
  for (auto& layer : net->layers) layer.ReadWeightStream(it);
  for (size_t k = 0; k < hiddenSize; ++k) net->headWeights(k) = *it++;
  net->headBias = *it++;
  network = std::move(net);
  // A host may load the model directly, without a loader behind it.
  if (loader != nullptr) SetMaxAudioBufferSize(loader->maxAudioBufferSize);
  return true;
}

bool InternalLSTMModelDyn::CreateModelFromKerasJson(const nlohmann::json& doc) {
  network.reset();
  const size_t hiddenSize = detail::ReadKerasHiddenSize(doc);
  LSTMDef def;
  float headBias = 0.0f;
  // False leaves the model without a network and lets CreateFromKeras move on to the layer
  // library.
  if (!detail::ParseKerasLSTMStack(doc, hiddenSize, def, headBias)) return false;
  const size_t numLayers = def.layers.size();
  // Every list is checked against the sizes before the network is built.
  detail::CheckKerasLSTMStack(def, numLayers, hiddenSize);
  CheckPrewarmWork(*this, numLayers, hiddenSize);

  auto net = std::make_unique<LSTMModel>(numLayers, hiddenSize);
  for (size_t i = 0; i < numLayers; ++i) net->layers[i].SetWeights(def.layers[i]);
  std::copy_n(def.headWeights.data(), hiddenSize, net->headWeights.data());
  net->headBias = headBias;
  network = std::move(net);
  return true;
}

}  // namespace Ravlin
