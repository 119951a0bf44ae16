#include "lamina/LaminaModel.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/JsonNumbers.h"
#include "common/LoadWork.h"
#include "lamina/Lamina.h"
#include "lamina/LaminaLoader.h"

namespace Ravlin {

namespace {
constexpr int kLaminaPrewarmSamples = 2048;
}  // namespace

bool LaminaModel::LoadFromKerasJson(const nlohmann::json& doc) {
  ReadKerasConfig(doc);
  return CreateModelFromKerasJson(doc);
}

bool LaminaModel::LoadFromVEKJson(const nlohmann::json& doc) {
  ReadVEKConfig(doc);
  return CreateModelFromVEKJson(doc);
}

LaminaModelDyn::LaminaModelDyn() = default;
LaminaModelDyn::~LaminaModelDyn() = default;

void LaminaModelDyn::Process(float* input, float* output, size_t numFrames) {
  if (!model) {
    std::fill(output, output + numFrames, 0.0f);
    return;
  }
  Lamina::Model<float>& network = *model;
  if (fusedLstm) {
    if (numFrames == 0) return;
    // The dense layer's weights, then its bias: one row of H + 1 floats.
    const float* head = fusedHead->getWeightsAndBias().data();
    const int H = fusedLstm->getOutSize();
    fusedLstm->stepsWithHead(input, output, numFrames, head, head[H], network.getLayerOutputs(0));
    // The layers' output buffers end as after numFrames forwards.
    network.getLayerOutputs(1)[0] = output[numFrames - 1];
    return;
  }
  for (size_t i = 0; i < numFrames; ++i) output[i] = network.forward(input + i);
}

bool LaminaModelDyn::RestartNonFiniteState() {
  if (!model || model->hasFiniteState()) return false;
  model->reset();
  return true;
}

void LaminaModelDyn::SetMaxAudioBufferSize(int frames) {
  (void)frames;
  if (RestartNonFiniteState()) Prewarm();
}

void LaminaModelDyn::Prewarm() {
  if (!model) return;
  RestartNonFiniteState();
  if (fusedLstm) {
    constexpr size_t kBlock = 64;
    float silence[kBlock] = {}, out[kBlock];
    for (size_t i = 0; i < size_t(kLaminaPrewarmSamples); i += kBlock) LaminaModelDyn::Process(silence, out, kBlock);
    return;
  }
  const float silence = 0.0f;
  for (int i = 0; i < kLaminaPrewarmSamples; ++i) model->forward(&silence);
}

void LaminaModelDyn::DropNetwork() {
  fusedLstm = nullptr;
  fusedHead = nullptr;
  model.reset();
}

namespace {

// The prewarm runs 2048 frames through every layer: many layers, or wide
// frames through many cheap ones, can make that long for a small file. The
// work of a frame: each layer's fixed cost and its products (a recurrent
// layer's gate rows over input and state, a dense or convolution layer's
// inputs x outputs, an element-wise layer's elements).
void CheckPrewarmWork(const Lamina::Model<float>& network, int64_t& prewarmWork) {
  using vek::common::work_add;
  using vek::common::work_mul;
  int64_t work = 0;
  for (const Lamina::Layer<float>* layer : network.getLayers()) {
    const int64_t in = layer->getInSize(), out = layer->getOutSize();
    const std::string name = layer->getName();
    int64_t products = 0;
    if (name == "lstm") products = work_mul(4 * out, in + out);
    else if (name == "gru") products = work_mul(3 * out, in + out);
    else if (name == "dense" || name == "conv1d" || name == "conv1d_stateless" || name == "conv2d") products = work_mul(in, out);
    else products = work_mul(std::max(in, out), vek::common::kActivationWork);
    work = work_add(work, work_add(products, vek::common::kLayerWork));
  }
  vek::common::check_prewarm_work("Keras-style model of " + std::to_string(network.getLayers().size()) + " layers",
                                  kLaminaPrewarmSamples, work);
  prewarmWork = work_mul(kLaminaPrewarmSamples, work);
}

}  // namespace

bool LaminaModelDyn::SetNetwork(std::unique_ptr<Lamina::Model<float>> network) {
  DropNetwork();
  // Process hands the first layer one sample per pass and reads the last
  // layer's first output.
  if (!network || network->getLayers().empty() || network->getInSize() != 1 || network->getOutSize() < 1) {
    return false;
  }
  CheckPrewarmWork(*network, prewarmWork);
  model = std::move(network);
  model->reset();
  const auto& layers = model->getLayers();
  if (layers.size() == 2) {
    auto* lstm = dynamic_cast<Lamina::LSTMLayer<float, FastMathsProvider>*>(layers[0]);
    const auto* head = dynamic_cast<const Lamina::Dense<float>*>(layers[1]);
    if (lstm && head && lstm->hasStepsWithHead() && head->getInSize() == lstm->getOutSize() &&
        head->getOutSize() == 1) {
      fusedLstm = lstm;
      fusedHead = head;
    }
  }
  return true;
}

bool LaminaModelDyn::CreateModelFromKerasJson(const nlohmann::json& doc) {
  return SetNetwork(Lamina::json_parser::parseJson<float, FastMathsProvider>(doc, false));
}

namespace {

// A core-format "LSTM" size, checked against the bounds the layer reader
// applies to Keras-style files.
int ReadLSTMSize(const nlohmann::json& config, const char* key) {
  return static_cast<int>(vek::common::json_size(config.at(key), key, 1, uint64_t(Lamina::json_parser::kMaxSize),
                                                 vek::common::Fraction::Truncate, "LSTM \"config\": "));
}

}  // namespace

// Weight stream, per layer l (input width in = 1 for layer 0, H after it):
// 4H gate rows of in + H floats (input weights, then recurrent weights), the
// rows in blocks input gate, forget gate, candidate, output gate; 4H biases in
// the same order; 2H of initial state (unused). Then the head: H weights and
// one bias.
bool LaminaModelDyn::CreateModelFromVEKJson(const nlohmann::json& doc) {
  DropNetwork();
  const nlohmann::json& config = doc.at("config");
  const int numLayers = ReadLSTMSize(config, "num_layers");
  const int inputSize = ReadLSTMSize(config, "input_size");
  const int H = ReadLSTMSize(config, "hidden_size");
  const std::vector<float> weights = vek::common::json_float_list(doc.at("weights"), "weights", "LSTM model: ");
  if (inputSize != 1)
    throw std::runtime_error("LSTM \"config\": \"input_size\" must be 1, got " + std::to_string(inputSize));
  const int64_t perLayer = 4 * int64_t(H) * (int64_t(H) + H) + 6 * int64_t(H);
  if (4 * int64_t(H) * (2 * int64_t(H) + 1) > Lamina::json_parser::kMaxLayerFloats)
    throw std::runtime_error("LSTM \"config\": \"hidden_size\" " + std::to_string(H) + " is too large");
  const int64_t needed = (4 * int64_t(H) * (inputSize + H) + 6 * int64_t(H)) + (numLayers - 1) * perLayer + H + 1;
  if (int64_t(weights.size()) < needed)
    throw std::runtime_error("LSTM \"weights\": expected at least " + std::to_string(needed) + " values, got " +
                             std::to_string(weights.size()));

  // File block b of the four gate blocks lands on the layer's block
  // kBlock[b] (the layer holds forget, input, output, candidate).
  constexpr int kBlock[4] = {1, 0, 3, 2};
  auto network = std::make_unique<Lamina::Model<float>>(1);
  size_t pos = 0;
  for (int l = 0; l < numLayers; ++l) {
    const int in = l == 0 ? inputSize : H;
    using Layer = Lamina::LSTMLayer<float, Lamina::DefaultMathsProvider>;
    auto layer = std::make_unique<Layer>(in, H);
    // Layer kernels are [input][gate unit] and [hidden unit][gate unit].
    std::vector<std::vector<float>> inputRows(size_t(in), std::vector<float>(size_t(4 * H)));
    std::vector<std::vector<float>> recurrentRows(size_t(H), std::vector<float>(size_t(4 * H)));
    std::vector<float> bias(size_t(4 * H));
    for (int r = 0; r < 4 * H; ++r) {
      const size_t unit = size_t(kBlock[r / H] * H + r % H);
      for (int i = 0; i < in; ++i) inputRows[size_t(i)][unit] = weights[pos++];
      for (int j = 0; j < H; ++j) recurrentRows[size_t(j)][unit] = weights[pos++];
    }
    for (int r = 0; r < 4 * H; ++r) bias[size_t(kBlock[r / H] * H + r % H)] = weights[pos++];
    pos += size_t(2 * H);
    layer->setInputWeights(inputRows);
    layer->setRecurrentWeights(recurrentRows);
    layer->setBiasWeights(bias);
    network->addLayer(layer.release());
  }
  auto head = std::make_unique<Lamina::Dense<float>>(H, 1);
  head->setWeights({std::vector<float>(weights.begin() + long(pos), weights.begin() + long(pos) + H)});
  pos += size_t(H);
  head->setBias({weights[pos]});
  network->addLayer(head.release());
  return SetNetwork(std::move(network));
}

}  // namespace Ravlin
