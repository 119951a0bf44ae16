/*
 * Loads a run-time-sized WaveNet from JSON and runs it in chunks of at most 64 frames. Loading
 * validates the layout and counts the floats it needs before reading weights, then builds the
 * arrays, sizes the histories and passes one moving pointer through the weight stream. While
 * running, a layer finds its input in its own history and writes its output straight into the next
 * layer's history, adding its activations to a shared head accumulator on the way. An array's head
 * output then serves as the accumulator of the array after it. Histories and write positions must
 * be set up before prewarming or processing.
 */
#include "internal/wavenet/InternalWaveNetModelDyn.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "frontend/ModelFamilies.h"
#include "frontend/NeuralModelLoader.h"
#include "common/FastMath.h"
#include "common/JsonNumbers.h"

namespace Ravlin {

namespace {

// Column count of the activation, output and head buffers, so a chunk may never be longer than
// this.
constexpr size_t kChunk = 64;
constexpr size_t kHistoryChunks = 25;  // 1600 columns of chunks behind the look-back
// After a rewind the write position equals the look-back, which leaves room for exactly 25 full
// chunks before the next copy.
constexpr size_t kHistoryBody = kChunk * kHistoryChunks;

// Bounds that keep every size of a layout far from overflow: a layer's look-back
// of 2^24 frames is already about six minutes at 48 kHz.
constexpr uint64_t kMaxReceptive = uint64_t(1) << 24;
// With sizes capped here, ch * ch is at most 2^32, which is why the plain products in the
// per-layer count need no overflow check.
constexpr uint64_t kMaxDimension = uint64_t(1) << 16;
constexpr uint64_t kMaxHistoryFloats = uint64_t(1) << 26;  // 256 MiB, as the core WaveNet

[[noreturn]] void Refuse(const std::string& what) {
  throw std::runtime_error("WaveNet model: " + what);
}

// Tests by division, because a wrapped product could no longer be recognised; a == 0 is let
// through first to avoid dividing by zero.
uint64_t CheckedMul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) Refuse("layout sizes overflow");
  return a * b;
}

uint64_t CheckedAdd(uint64_t a, uint64_t b) {
  if (b > std::numeric_limits<uint64_t>::max() - a) Refuse("layout sizes overflow");
  return a + b;
}

struct ArrayParams {
  size_t inputSize, conditionSize, headSize, channels, kernelSize;
  bool headBias;
  std::vector<size_t> dilations;
};

// Only non-gated tanh layers can run here; anything else would load with
// misaligned weights and sound wrong, so it is refused.
void CheckActivationAndGating(const nlohmann::json& array, size_t index) {
  const std::string where = "layer array " + std::to_string(index);
  // A missing key passes here and in the two checks below; a key that is present must name the one
  // supported case.
  if (auto it = array.find("gated"); it != array.end()) {
    if (!it->is_boolean()) Refuse(where + ": \"gated\" must be a boolean");
    if (it->get<bool>()) Refuse(where + ": gated layers are not supported by this engine");
  }
  if (auto it = array.find("gating_mode"); it != array.end()) {
    if (!it->is_string() || it->get<std::string>() != "none") {
      Refuse(where + ": only \"gating_mode\" \"none\" is supported by this engine");
    }
  }
  if (auto it = array.find("activation"); it != array.end()) {
    bool tanh = it->is_string() && it->get<std::string>() == "Tanh";
    if (it->is_object()) {
      // The object form counts only when "type" is its sole key: {"type": "Tanh"} passes, while an
      // additional parameter is refused because nothing here would apply it.
      auto type = it->find("type");
      tanh = it->size() == 1 && type != it->end() && type->is_string() && type->get<std::string>() == "Tanh";
    }
    if (!tanh) Refuse(where + ": only the \"Tanh\" activation is supported by this engine");
  }
}

// Works only on numbers and allocates no network, so an oversized layout is refused before its
// memory is requested. `weightCount` is set only on success.
std::vector<ArrayParams> ReadAndValidate(const nlohmann::json& config, uint64_t& weightCount) {
  const nlohmann::json& layers = config.at("layers");
  if (!layers.is_array()) Refuse("\"layers\" must be a list of layer arrays");
  if (layers.empty()) Refuse("the configuration has no layer arrays");

  std::vector<ArrayParams> params;
  uint64_t count = 1;  // the head scale
  uint64_t historyFloats = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    const nlohmann::json& a = layers.at(i);
    ArrayParams p;
    // Whole, non-negative numbers; the checks below refuse 0 where a size must be positive.
    const std::string context = "WaveNet model: layer array " + std::to_string(i) + ": ";
    auto size = [&](const char* key) { return vek::common::json_size(a.at(key), key, 0, UINT64_MAX,
                                                                       vek::common::Fraction::Refuse, context); };
    p.inputSize = size("input_size");
    p.conditionSize = size("condition_size");
    p.headSize = size("head_size");
    p.channels = size("channels");
    p.kernelSize = size("kernel_size");
    p.headBias = a.at("head_bias").get<bool>();
    const nlohmann::json& dilations = a.at("dilations");
    if (!dilations.is_array()) (void)dilations.get<std::vector<size_t>>();  // the library's type error
    for (const nlohmann::json& d : dilations)
      p.dilations.push_back(vek::common::json_size(d, "dilations", 0, UINT64_MAX, vek::common::Fraction::Refuse,
                                                   context));
    CheckActivationAndGating(a, i);

    const std::string where = "layer array " + std::to_string(i);
    // An empty list would make the array's last layer index wrap around and leave no first layer
    // to feed.
    if (p.dilations.empty()) Refuse(where + " has no layers");
    // A kernel size of 0 would also wrap in `kernelSize - 1` further down.
    if (p.channels == 0 || p.headSize == 0 || p.kernelSize == 0) {
      Refuse(where + ": \"channels\", \"head_size\" and \"kernel_size\" must be at least 1");
    }
    if (p.channels > kMaxDimension || p.headSize > kMaxDimension || p.kernelSize > kMaxDimension ||
        p.inputSize > kMaxDimension) {
      Refuse(where + ": sizes are too large");
    }
    // The network maps its input samples directly as a one-row condition, so no other row count
    // can be served.
    if (p.conditionSize != 1) Refuse(where + ": \"condition_size\" must be 1 (the model input)");
    if (i == 0) {
      if (p.inputSize != 1) Refuse(where + ": \"input_size\" must be 1");
    } else {
      // Exists for i > 0, since each accepted array is pushed at the end of its pass.
      const ArrayParams& prev = params.back();
      // The previous array's output, one row per channel, is what this array's rechannel reads.
      if (p.inputSize != prev.channels) {
        Refuse(where + ": \"input_size\" " + std::to_string(p.inputSize) + " does not match the previous array's " +
               "\"channels\" " + std::to_string(prev.channels));
      }
      // This array's layers add their activations to the previous array's head output, so the row
      // counts must agree.
      if (p.channels != prev.headSize) {
        Refuse(where + ": \"channels\" " + std::to_string(p.channels) + " does not match the previous array's " +
               "\"head_size\" " + std::to_string(prev.headSize));
      }
    }

    const uint64_t ch = p.channels;
    // Taps, convolution bias, mixin, 1x1 weights and 1x1 bias. For 16 channels and kernel size 3:
    // 768 + 16 + 16 + 256 + 16 = 1072 floats.
    const uint64_t perLayer =
        CheckedAdd(CheckedAdd(CheckedMul(CheckedMul(ch, ch), p.kernelSize), ch), CheckedAdd(ch * p.conditionSize,
                                                                                            CheckedAdd(ch * ch, ch)));
    count = CheckedAdd(count, CheckedMul(ch, p.inputSize));
    count = CheckedAdd(count, CheckedMul(perLayer, p.dilations.size()));
    count = CheckedAdd(count, CheckedMul(p.headSize, ch));
    if (p.headBias) count = CheckedAdd(count, p.headSize);
    for (size_t d : p.dilations) {
      // Look-back in frames: dilation 512 with kernel size 3 gives 1024. With 16 channels that
      // layer's history then takes 16 * (1600 + 1024) = 41984 floats.
      const uint64_t r = CheckedMul(d, p.kernelSize - 1);
      if (r > kMaxReceptive) Refuse(where + ": a dilation is too large");
      historyFloats = CheckedAdd(historyFloats, CheckedMul(ch, kHistoryBody + r));
    }
    // The total runs over the arrays read so far, so many moderate layers are refused just like
    // one huge one.
    if (historyFloats > kMaxHistoryFloats) Refuse("the layer histories would be too large");
    params.push_back(std::move(p));
  }
  weightCount = count;
  return params;
}

}  // namespace

// ---------------------------------------------------------------------------

DenseLayer::DenseLayer(size_t in, size_t out, bool bias_)
    : inSize(in), outSize(out), hasBias(bias_), weights(out, in), bias(bias_ ? out : 0) {}

// The pointer is taken by reference, so the next call continues where this one stopped. Values are
// placed one by one because the stream runs along rows while the matrix is stored by columns.
// Packing comes last, as Process works from the pack and not from the matrices.
void DenseLayer::SetWeights(const float*& it) {
  for (size_t o = 0; o < outSize; ++o)
    for (size_t i = 0; i < inSize; ++i) weights(o, i) = *it++;
  if (hasBias)
    for (size_t o = 0; o < outSize; ++o) bias(o) = *it++;
  packed.Pack(outSize, inSize, weights.data(), weights.outerStride(), hasBias ? bias.data() : nullptr);
}

// Leaves `history` empty and `writePos` at 0; CreateModelFromVEKJson sets both, and Process must
// not run before that.
WaveNetLayer::WaveNetLayer(size_t conditionSize, size_t ch, size_t k, size_t d)
    : channels(ch),
      kernelSize(k),
      dilation(d),
      taps(k, Eigen::MatrixXf(ch, ch)),
      convBias(ch),
      inputMixin(conditionSize, ch, false),
      conv1x1(ch, ch, true),
      activation(Eigen::MatrixXf::Zero(ch, kChunk)),
      receptive(d * (k - 1)) {}

// The stream index of a tap weight is (o * channels + i) * kernelSize + t. With 2 channels and
// kernel size 3, value 7 lands in taps[1](1, 0).
void WaveNetLayer::SetWeights(const float*& it) {
  // Streamed by output channel, then input channel, then tap.
  for (size_t o = 0; o < channels; ++o)
    for (size_t i = 0; i < channels; ++i)
      for (size_t t = 0; t < kernelSize; ++t) taps[t](o, i) = *it++;
  for (size_t o = 0; o < channels; ++o) convBias(o) = *it++;
  inputMixin.SetWeights(it);
  conv1x1.SetWeights(it);
  // The kernels take the taps back to back.
  Eigen::MatrixXf stacked(channels, channels * kernelSize);
  for (size_t t = 0; t < kernelSize; ++t) {
    // Tap t starts t * ch * ch floats into the block, matching the ch * ch stride given to Pack;
    // with 16 channels tap 2 starts at float 512.
    stacked.middleCols(static_cast<Eigen::Index>(t * channels), static_cast<Eigen::Index>(channels)) = taps[t];
  }
  const auto ch = static_cast<ptrdiff_t>(channels);
  // Takes the mixin and 1x1 weights as well, so both must have been read from the stream by now.
  kernel.Pack(channels, kernelSize, stacked.data(), ch * ch, ch, convBias.data(), inputMixin.inSize,
              inputMixin.weights.data(), ch, conv1x1.weights.data(), conv1x1.weights.outerStride(),
              conv1x1.bias.data());
}

// Expects this chunk's input already in history columns writePos to writePos + n - 1, put there by
// the previous layer or the array's rechannel.
void WaveNetLayer::Process(const Eigen::Ref<const Eigen::RowVectorXf>& condition, Eigen::Ref<Eigen::MatrixXf> acc,
                           Eigen::Ref<Eigen::MatrixXf> dst, size_t q, size_t n) {
  const auto ch = static_cast<ptrdiff_t>(channels);
  // Convolution (tap K-1 the current frame), bias, mixin; tanh and head sum;
  // 1x1, bias and the layer's own input.
  kernel.Step(history.data() + static_cast<ptrdiff_t>(writePos) * ch, ch, dilation, condition.data(),
              condition.innerStride(), activation.data(), ch, acc.data(), acc.outerStride(),
              dst.data() + static_cast<ptrdiff_t>(q) * dst.outerStride(), dst.outerStride(), n);

  // Advances only after the step, since the producer of this layer's input used the old position
  // for the same chunk.
  writePos += n;
  // Rewind when a full chunk would no longer fit: keep the look-back.
  if (writePos + kChunk > kHistoryBody + receptive) {
    const auto R = static_cast<Eigen::Index>(receptive);
    // With a look-back of 16 and full chunks from position 16, the position reaches 1616 after 25
    // chunks; columns 1600 to 1615 move to 0 to 15 and writing resumes at 16. Kernel size 1 has no
    // look-back and copies nothing.
    if (R > 0) history.leftCols(R) = history.middleCols(static_cast<Eigen::Index>(writePos) - R, R);
    writePos = receptive;
  }
}

// `dilations` must not be empty, or the last layer index wraps; ReadAndValidate ensures it.
WaveNetLayerArray::WaveNetLayerArray(size_t inputSize, size_t conditionSize, size_t headSize, size_t ch, size_t k,
                                     bool headBias, std::vector<size_t> dilations)
    : channels(ch),
      rechannel(inputSize, ch, false),
      headRechannel(ch, headSize, headBias),
      lastLayerIndex(dilations.size() - 1),
      output(Eigen::MatrixXf::Zero(ch, kChunk)),
      headOutput(Eigen::MatrixXf::Zero(headSize, kChunk)) {
  layers.reserve(dilations.size());
  for (size_t d : dilations) layers.emplace_back(conditionSize, ch, k, d);
}

// The call order is the stream order; swapping two calls would assign weights to the wrong
// matrices without any error.
void WaveNetLayerArray::SetWeights(const float*& it) {
  rechannel.SetWeights(it);
  for (auto& layer : layers) layer.SetWeights(it);
  headRechannel.SetWeights(it);
}

void WaveNetLayerArray::Prewarm(const Eigen::Ref<const Eigen::VectorXf>& input,
                                const Eigen::Ref<const Eigen::RowVectorXf>& condition,
                                Eigen::Ref<Eigen::MatrixXf> headAcc) {
  {
    auto& first = layers.front();
    rechannel.Process(input.data(), input.size(), first.history.col(static_cast<Eigen::Index>(first.writePos)).data(),
                      first.history.outerStride(), 1);
  }
  for (size_t i = 0; i < layers.size(); ++i) {
    auto& layer = layers[i];
    // Read before Process, which moves the position on by one frame, so the settled frame at p
    // becomes part of the look-back of the first real chunk.
    const auto p = static_cast<Eigen::Index>(layer.writePos);
    for (Eigen::Index r = 1; r <= static_cast<Eigen::Index>(layer.receptive); ++r) {
      // The column at p was just written by the rechannel or the previous layer, so each layer
      // must be filled right before it runs, not all of them up front.
      layer.history.col(p - r) = layer.history.col(p);
    }
    if (i < lastLayerIndex) {
      auto& next = layers[i + 1];
      layer.Process(condition, headAcc, next.history, next.writePos, 1);
    } else {
      layer.Process(condition, headAcc, output, 0, 1);
    }
  }
  headRechannel.Process(headAcc.data(), headAcc.outerStride(), headOutput.data(), headOutput.outerStride(), 1);
}

// `arrays` is declared first in the class and so is initialised first; the other initialisers read
// it, not the moved-from parameter. At least one array is required.
WaveNetModel::WaveNetModel(std::vector<WaveNetLayerArray> arrays_)
    : arrays(std::move(arrays_)),
      lastArrayIndex(arrays.size() - 1),
      headAccumulator(Eigen::MatrixXf::Zero(static_cast<Eigen::Index>(arrays.front().channels), kChunk)) {}

void WaveNetModel::Process(const float* input, float* output, size_t n) {
  const auto N = static_cast<Eigen::Index>(n);
  // Layers only add to the accumulator, so the last chunk's sums must be cleared. The later
  // accumulators are head outputs, which the head rechannel overwrites on each chunk.
  headAccumulator.setZero();
  const Eigen::Map<const Eigen::RowVectorXf> condition(input, N);

  Eigen::MatrixXf* acc = &headAccumulator;
  for (size_t a = 0; a < arrays.size(); ++a) {
    auto& array = arrays[a];
    auto& first = array.layers.front();
    // The first layer's input goes directly to its write position, where the layer reads it
    // without a further copy.
    float* firstIn = first.history.col(static_cast<Eigen::Index>(first.writePos)).data();
    if (a == 0) {
      array.rechannel.Process(input, 1, firstIn, first.history.outerStride(), n);
    } else {
      const Eigen::MatrixXf& prev = arrays[a - 1].output;
      array.rechannel.Process(prev.data(), prev.outerStride(), firstIn, first.history.outerStride(), n);
    }
    for (size_t i = 0; i < array.layers.size(); ++i) {
      auto& layer = array.layers[i];
      if (i < array.lastLayerIndex) {
        auto& next = array.layers[i + 1];
        // The next layer has not run yet, so its write position still marks the start of this
        // chunk.
        layer.Process(condition, *acc, next.history, next.writePos, n);
      } else {
        layer.Process(condition, *acc, array.output, 0, n);
      }
    }
    // Runs after the array's last layer, when the accumulator holds the sum over its layers plus
    // the previous array's head output.
    array.headRechannel.Process(acc->data(), acc->outerStride(), array.headOutput.data(),
                                array.headOutput.outerStride(), n);
    acc = &array.headOutput;
  }
  const auto& last = arrays.back().headOutput;
  // Written after the final read of `input`, so both pointers may name the same buffer. Only row 0
  // is used.
  for (size_t j = 0; j < n; ++j) output[j] = headScale * last(0, static_cast<Eigen::Index>(j));
}

// Reaches the settled state of silence with one frame per layer plus column copies, rather than by
// running zeros through the full look-back, which is 2046 frames for ten layers of kernel size 3
// with dilations 1 to 512.
void WaveNetModel::Prewarm() {
  if (arrays.empty()) return;
  // One zero sample as the first array's input and as every condition.
  const float zero = 0.0f;
  const Eigen::Map<const Eigen::VectorXf> input(&zero, 1);
  const Eigen::Map<const Eigen::RowVectorXf> condition(&zero, 1);
  // One column is enough, as prewarming handles a single frame.
  headAccumulator.col(0).setZero();
  Eigen::MatrixXf* acc = &headAccumulator;
  for (size_t a = 0; a < arrays.size(); ++a) {
    auto& array = arrays[a];
    if (a == 0) {
      array.Prewarm(input, condition, acc->leftCols(1));
    } else {
      array.Prewarm(arrays[a - 1].output.col(0), condition, acc->leftCols(1));
    }
    acc = &array.headOutput;
  }
}

// ---------------------------------------------------------------------------

void InternalWaveNetModelDyn::SetMaxAudioBufferSize(int size) {
  // Without a network the size is dropped; a later load takes the limit from the loader again.
  if (!model) return;
  // A negative size becomes a huge unsigned value and so falls back to 64: 32 stays 32, while 480
  // and -1 give 64.
  const auto wide = static_cast<uint64_t>(static_cast<int64_t>(size));
  // 0 would never advance; treat it like "no limit given".
  model->maxFrameCount = (wide >= 1 && wide <= kChunk) ? static_cast<size_t>(wide) : kChunk;
}

// Without a network the output is silence. Otherwise a block is cut up by the chunk limit: 150
// frames at a limit of 64 run as 64, 64 and 22.
void InternalWaveNetModelDyn::Process(float* input, float* output, size_t numFrames) {
  if (!model) {
    for (size_t i = 0; i < numFrames; ++i) output[i] = 0.0f;
    return;
  }
  const size_t step = model->maxFrameCount;
  size_t done = 0;
  while (done < numFrames) {
    const size_t n = std::min(step, numFrames - done);
    model->Process(input + done, output + done, n);
    done += n;
  }
}

void InternalWaveNetModelDyn::Prewarm() {
  if (model) model->Prewarm();
}

// Failures throw rather than return false. The member is replaced only once the new network is
// complete, so a failed load leaves the previous model in place.
bool InternalWaveNetModelDyn::CreateModelFromVEKJson(const nlohmann::json& doc) {
  const nlohmann::json& config = doc.at("config");
  uint64_t needed = 0;
  std::vector<ArrayParams> params = ReadAndValidate(config, needed);
  const std::vector<float> weights = vek::common::json_float_list(doc.at("weights"), "weights", "WaveNet model: ");
  // Fewer values would let the raw pointer below run past the list; surplus values are accepted
  // and never read.
  if (weights.size() < needed) {
    Refuse("the weight list holds " + std::to_string(weights.size()) + " values but the layout needs " +
           std::to_string(needed));
  }

  std::vector<WaveNetLayerArray> arrays;
  arrays.reserve(params.size());
  for (auto& p : params) {
    arrays.emplace_back(p.inputSize, p.conditionSize, p.headSize, p.channels, p.kernelSize, p.headBias, p.dilations);
  }
  auto network = std::make_unique<WaveNetModel>(std::move(arrays));

  // Zeroed histories with staggered write positions, so the layers' rewinds
  // fall into different chunks.
  size_t k = 0;
  for (auto& array : network->arrays) {
    for (auto& layer : array.layers) {
      const size_t width = kHistoryBody + layer.receptive;
      layer.history = Eigen::MatrixXf::Zero(static_cast<Eigen::Index>(layer.channels), static_cast<Eigen::Index>(width));
      // Layer 0 starts with room for one chunk, layer 23 with room for 24, and layer 24 begins the
      // cycle again. The modulo keeps the start at least 64 columns past the look-back, so reads
      // into the past stay inside the history.
      layer.writePos = width - kChunk * ((k % 24) + 1);
      ++k;
    }
  }

  // Points into `weights`, which must outlive the loop. Together the arrays consume all but one of
  // the counted values, and the one left is the head scale.
  const float* it = weights.data();
  for (auto& array : network->arrays) array.SetWeights(it);
  network->headScale = *it++;

  model = std::move(network);
  // Has to follow the move above, because it stores the limit in the installed network.
  SetMaxAudioBufferSize(loader ? loader->maxAudioBufferSize : static_cast<int>(kChunk));
  return true;
}

std::unique_ptr<InternalModel> CreateInternalWaveNetModelDyn() { return std::make_unique<InternalWaveNetModelDyn>(); }

}  // namespace Ravlin
