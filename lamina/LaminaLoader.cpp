/*
 * Turns a JSON model description into a Model in two passes. The first checks sizes, follows the
 * width from each layer to the next and records the result in a plan; the second builds the layers
 * from that plan and copies their weights in, rearranged from the file's index order to the
 * layer's. A broken size rule raises Refusal, which parseJson turns into a null result, while
 * malformed JSON or misplaced weights raise other exceptions that reach the caller. Weight values
 * are read only in the second pass, so a model whose plan succeeds can still fail to load.
 */
#include "lamina/LaminaLoader.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "common/JsonNumbers.h"

namespace Lamina {
namespace json_parser {

namespace {

// ---------------------------------------------------------------------------
// Sizes and parameters

int64_t mulSat(int64_t a, int64_t b) {
  int64_t p = 0;
  // On overflow the signs alone decide the limit: 2^40 x 2^40 gives the largest int64, -2^40 x
  // 2^40 the smallest. The size and float checks compare the saturated value, where a wrapped
  // product could land back inside the permitted range.
  if (__builtin_mul_overflow(a, b, &p))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return p;
}

// The last entry of a number or a non-empty array (or object, in key order);
// null raises the library's invalid_iterator 214.
int64_t lastEntry(const json& v, const std::string& what) {
  // back() is undefined on an empty container, so this test has to come first. A plain number
  // counts as its own last entry, which lets 16 and [16] mean the same.
  if ((v.is_array() || v.is_object()) && v.empty()) throw Refusal(what + " is empty");
  return jsonToInt(v.back());
}

// The size rule: four entries give entry 2 x entry 3 (an object of four
// members raises type_error 305), anything else its last entry.
int64_t sizeRule(const json& v, const std::string& what) {
  // [null, 100, 40, 8] gives 40 x 8 = 320 and [null, null, 16] gives 16. The leading entries are
  // never converted, so a null batch size there does no harm.
  if (v.size() == 4) return mulSat(jsonToInt(v[2]), jsonToInt(v[3]));
  return lastEntry(v, what);
}

int checkSize(int64_t value, const std::string& what) {
  // The range is tested on the 64-bit value, before the cast to int could cut it down to something
  // that looks valid.
  if (value < 1 || value > kMaxSize)
    throw Refusal(what + " must be between 1 and " + std::to_string(kMaxSize) + ", got " + std::to_string(value));
  return static_cast<int>(value);
}

void checkFloats(int64_t floats, const std::string& where) {
  // A count equal to the limit passes. Saturated products end up here too and are reported as the
  // largest int64.
  if (floats > kMaxLayerFloats)
    throw Refusal(where + " needs " + std::to_string(floats) + " floats of weights and state, more than the " +
                  std::to_string(kMaxLayerFloats) + " a layer may hold");
}

void checkChained(int inSize, int nextInSize, const std::string& where) {
  // Used for layers that state their own input width. For the first layer, "the layer before it"
  // is the model's input.
  if (inSize != nextInSize)
    throw Refusal(where + " takes " + std::to_string(inSize) + " inputs, but the layer before it gives " +
                  std::to_string(nextInSize));
}

bool isActivationName(const std::string& name) {
  // Keep this list in step with createActivation: that function returns null for a name it does
  // not know, and parseJson hands its result straight to addLayer.
  return name == "tanh" || name == "relu" || name == "sigmoid" || name == "softmax" || name == "elu";
}

// Output feature positions of a feature-axis convolution: the quotient in
// single precision, rounded up.
int featuresOut(int featuresIn, int kernel, int stride, bool validPad) {
  // With 10 features, kernel 4 and stride 2, valid padding gives 7 / 2 = 3.5, so 4 positions;
  // otherwise 10 / 2 = 5. Under valid padding the kernel must not be wider than the features,
  // which planModel checks first, so the quotient stays above zero and the result is at least 1.
  const float x = validPad ? float(featuresIn - kernel + 1) / float(stride) : float(featuresIn) / float(stride);
  const int n = static_cast<int>(x);
  return x > float(n) ? n + 1 : n;
}

// ---------------------------------------------------------------------------
// Weight lists

// A zero-filled array of a fixed shape, last index fastest, filled from a
// nested JSON value by position.
class Grid {
public:
  // The parameter hides the member of the same name and has been moved from by the time the body
  // runs, hence this->shape in the loop.
  Grid(const char* name, std::vector<size_t> shape) : name(name), shape(std::move(shape)) {
    size_t n = 1;
    for (size_t s : this->shape) n *= s;
    data.assign(n, 0.0f);
  }

  // Walks the value level by level by its own lengths (null and an empty
  // object are empty levels, any other non-array raises type_error 304),
  // converts each innermost value (type_error 302 for a non-number) and then
  // stores it, raising std::out_of_range for a position outside the shape.
  void read(const json& value) {
    // One index slot per level, overwritten as the walk goes on. Positions the file leaves out
    // keep their zeros without an error; only surplus positions raise.
    std::vector<size_t> index(shape.size(), 0);
    walk(value, index, 0);
  }

  float operator()(size_t a, size_t b) const { return data[a * shape[1] + b]; }
  // The accessors check neither the indices nor that their number matches the shape's. In shape
  // {2, 3, 4}, (1, 2, 3) reads (1 x 3 + 2) x 4 + 3 = 23, the last value.
  float operator()(size_t a, size_t b, size_t c) const { return data[(a * shape[1] + b) * shape[2] + c]; }
  float operator()(size_t a, size_t b, size_t c, size_t d) const {
    return data[((a * shape[1] + b) * shape[2] + c) * shape[3] + d];
  }

private:
  void walk(const json& v, std::vector<size_t>& index, size_t depth) {
    // Every dimension now has an index, so v has to be a number; a list nested deeper than the
    // shape fails in the conversion.
    if (depth == shape.size()) {
      const float x = vek::common::json_float(v, "weights");
      store(index, x);
      return;
    }
    // A null has size 0 and skips the loop. A scalar has size 1, so at() is reached and raises,
    // which is how a list that is too shallow is caught.
    for (size_t i = 0; i < v.size(); ++i) {
      index[depth] = i;
      walk(v.at(i), index, depth + 1);
    }
  }

  void store(const std::vector<size_t>& index, float x) {
    size_t flat = 0;
    for (size_t d = 0; d < shape.size(); ++d) {
      // Each index is checked against its own dimension, not the flat offset against the total: in
      // shape {2, 3}, position [0][3] flattens to 3 and would silently overwrite [1][0].
      if (index[d] >= shape[d]) throw std::out_of_range(std::string(name) + ": a value at " + text(index) +
                                                        " lies outside the expected shape " + text(shape));
      flat = flat * shape[d] + index[d];
    }
    data[flat] = x;
  }

  // Writes {0, 3} as "[0][3]", for positions and shapes alike.
  static std::string text(const std::vector<size_t>& v) {
    std::string s;
    for (size_t x : v) s += "[" + std::to_string(x) + "]";
    return s;
  }

  // Not owned. The callers pass string literals, which outlive the grid.
  const char* name;
  std::vector<size_t> shape;
  std::vector<float> data;
};

// A missing entry raises the library's out_of_range, so a caller with an optional list must test
// the size of weights first.
std::vector<float> flatList(const json& weights, size_t entry) {
  return vek::common::json_float_list(weights.at(entry), "weights");
}

size_t sz(int v) { return static_cast<size_t>(v); }

// The four H-blocks of a 4H-long LSTM row: file order i, f, c~, o to the
// layer's f, i, o, c~ (file block b lands on layer block kLstmBlock[b]).
constexpr int kLstmBlock[4] = {1, 0, 3, 2};

// fileValue is any callable that takes a flat position from 0 to 4H - 1, so a grid row and a plain
// bias list share this code. With H = 2, file values 0 and 1 (i) land at 2 and 3, 2 and 3 (f) at 0
// and 1, 4 and 5 (c~) at 6 and 7, and 6 and 7 (o) at 4 and 5.
template <typename T, typename Row>
std::vector<T> reorderLstmRow(const Row& fileValue, int H) {
  std::vector<T> row(sz(4 * H));
  for (int b = 0; b < 4; ++b)
    for (int j = 0; j < H; ++j) row[sz(kLstmBlock[b] * H + j)] = T(fileValue(sz(b * H + j)));
  return row;
}

}  // namespace

// ---------------------------------------------------------------------------
// First pass

// Values beyond the 64-bit range saturate; the size checks refuse them.
int64_t jsonToInt(const json& v) { return vek::common::json_integer_saturated(v); }

// Each line is flushed, so the output already shows which layer was reached when a later check
// throws.
void debug_print(const std::string& text, bool debug) {
  if (!debug) return;
  std::cout << text << std::endl;
}

// Walks the layers in file order and carries the current width from one to the next. Builds no
// layer. Throws Refusal for a broken size rule, and the JSON library's own exceptions for a
// missing key or a wrong type.
ModelPlan planModel(const json& doc, bool debug) {
  const json& inShape = doc.at("in_shape");
  const json& layers = doc.at("layers");
  // sizeRule alone would also accept a plain number or an object here. A null "layers" has size 0
  // and would otherwise pass as a model without layers.
  if (!inShape.is_array()) throw Refusal("\"in_shape\" is not an array");
  if (!layers.is_array()) throw Refusal("\"layers\" is not an array");

  ModelPlan plan;
  const int64_t inputSize = sizeRule(inShape, "\"in_shape\"");
  // Printed before the check, so a refused size still shows in the debug output.
  debug_print("# dimensions: " + std::to_string(inputSize), debug);
  plan.inputSize = checkSize(inputSize, "\"in_shape\"");
  // The width the next layer receives. Layers that state no input size of their own take it from
  // here.
  int next = plan.inputSize;

  for (size_t index = 0; index < layers.size(); ++index) {
    const json& layer = layers.at(index);
    LayerPlan p;
    p.index = index;
    p.type = layer.at("type").get<std::string>();
    debug_print("Layer: " + p.type, debug);
    const std::string where = "layer " + std::to_string(index) + " (\"" + p.type + "\")";
    // "shape" and "weights" are required of every layer, even of types that take their width from
    // elsewhere.
    const int64_t dims = sizeRule(layer.at("shape"), where + " \"shape\"");
    debug_print("  Dims: " + std::to_string(dims), debug);
    // Kept for the activation step, where it is checked before use.
    p.dims = static_cast<int>(std::clamp<int64_t>(dims, -1, kMaxSize + 1));
    const json& weights = layer.at("weights");
    // A parameter read by its last entry.
    auto param = [&](const char* key) {
      // Accepts 3 as well as [3], and takes 3 from [5, 3]. The result lies between 1 and kMaxSize,
      // so the arithmetic below never meets a zero stride, dilation or kernel.
      const std::string what = where + " \"" + key + "\"";
      return checkSize(lastEntry(layer.at(key), what), what);
    };
    // Called only where the shape decides a size, so an odd shape on a batchnorm or prelu layer is
    // not refused.
    auto shapeSize = [&] { return checkSize(dims, where + " \"shape\""); };
    bool activationStep = false;

    const std::string& type = p.type;
    if (type == "dense" || type == "time-distributed-dense") {
      p.kind = LayerKind::Dense;
      p.inSize = next;
      p.outSize = shapeSize();
      // One weight per input plus a bias for each output: 4 inputs and 3 outputs need 3 x 5 = 15
      // floats.
      checkFloats(mulSat(p.outSize, p.inSize + 1), where);
      activationStep = true;
    } else if (type == "conv1d") {
      p.kind = LayerKind::Conv1D;
      p.kernelSize = param("kernel_size");
      p.dilation = param("dilation");
      const auto groups = layer.find("groups");
      // Optional, 1 when absent. It is range-checked before the remainders below, which would
      // divide by zero otherwise.
      p.groups = checkSize(groups == layer.end() ? 1 : jsonToInt(*groups), where + " \"groups\"");
      p.inSize = next;
      p.outSize = shapeSize();
      if (p.inSize % p.groups != 0 || p.outSize % p.groups != 0)
        throw Refusal(where + ": \"groups\" " + std::to_string(p.groups) + " does not divide its " +
                      std::to_string(p.inSize) + " inputs and " + std::to_string(p.outSize) + " outputs");
      // The number of frames the kernel spans: kernel 3 at dilation 4 reaches 8 frames back, so 4
      // x 2 + 1 = 9 frames, each inSize wide.
      const int64_t stateSize = int64_t(p.dilation) * (p.kernelSize - 1) + 1;
      checkFloats(mulSat(p.outSize, int64_t(p.inSize / p.groups) * p.kernelSize) + mulSat(p.inSize, stateSize) +
                      int64_t(p.inSize / p.groups) * p.kernelSize,
                  where);
      activationStep = true;
    } else if (type == "conv2d") {
      p.kind = LayerKind::Conv2D;
      p.kernelSizeTime = param("kernel_size_time");
      p.kernelSizeFeature = param("kernel_size_feature");
      p.dilation = param("dilation");
      p.strides = param("strides");
      p.numFiltersIn = param("num_filters_in");
      p.numFeaturesIn = param("num_features_in");
      p.numFiltersOut = param("num_filters_out");
      // Any string other than "valid" counts as padded.
      p.validPad = layer.at("padding").get<std::string>() == "valid";
      // The output count starts from features - kernel + 1, which a wider kernel would bring to
      // zero or below: 8 features with kernel 9 give 0.
      if (p.validPad && p.kernelSizeFeature > p.numFeaturesIn)
        throw Refusal(where + ": \"kernel_size_feature\" " + std::to_string(p.kernelSizeFeature) +
                      " is wider than its " + std::to_string(p.numFeaturesIn) + " features under valid padding");
      p.inSize = checkSize(int64_t(p.numFiltersIn) * p.numFeaturesIn, where + " input size");
      const int out = featuresOut(p.numFeaturesIn, p.kernelSizeFeature, p.strides, p.validPad);
      const int64_t outSize = int64_t(p.numFiltersOut) * out;
      // The output size follows from the parameters, and the shape has to agree. With 10 features,
      // kernel 3, stride 1, valid padding and 2 output filters, 8 positions x 2 = 16, which
      // matches a shape of [null, null, 8, 2].
      if (outSize != dims) {
        debug_print("Wrong layer size! Expected: " + std::to_string(outSize), debug);
        throw Refusal(where + " gives " + std::to_string(outSize) + " outputs, but its \"shape\" says " +
                      std::to_string(dims));
      }
      p.outSize = checkSize(outSize, where + " output size");
      checkChained(p.inSize, next, where);
      // Same span formula as conv1d, but counted in frames of the output's width: time kernel 3 at
      // dilation 2 needs 5 of them.
      const int64_t ring = int64_t(p.dilation) * (p.kernelSizeTime - 1) + 1;
      checkFloats(mulSat(mulSat(p.kernelSizeTime, p.kernelSizeFeature), int64_t(p.numFiltersIn) * p.numFiltersOut) +
                      mulSat(ring, p.outSize),
                  where);
      activationStep = true;
    } else if (type == "gru" || type == "lstm") {
      p.kind = type == "gru" ? LayerKind::GRU : LayerKind::LSTM;
      p.inSize = next;
      p.outSize = shapeSize();
      // One count serves both types: four blocks of H, each with I + H + 2 floats per unit, so I =
      // 2 and H = 3 give 12 x 7 = 84. GRU rows hold only three blocks, so its figure runs high.
      // activationStep stays false, so an "activation" key on a recurrent layer is ignored.
      checkFloats(mulSat(4 * int64_t(p.outSize), int64_t(p.inSize) + p.outSize + 2), where);
    } else if (type == "prelu") {
      p.kind = LayerKind::PReLU;
      // The width comes from the layer before; the declared shape is not compared with it.
      p.inSize = p.outSize = next;
    } else if (type == "batchnorm" || type == "batchnorm2d") {
      if (type == "batchnorm") {
        p.kind = LayerKind::BatchNorm;
        p.inSize = next;
      } else {
        p.kind = LayerKind::BatchNorm2D;
        // The 2D form states its own filters and features, so their product has to match the
        // incoming width; the 1D form simply adopts that width.
        p.numFiltersIn = checkSize(jsonToInt(layer.at("num_filters_in")), where + " \"num_filters_in\"");
        p.numFeaturesIn = checkSize(jsonToInt(layer.at("num_features_in")), where + " \"num_features_in\"");
        p.inSize = checkSize(int64_t(p.numFiltersIn) * p.numFeaturesIn, where + " input size");
        checkChained(p.inSize, next, where);
      }
      p.outSize = p.inSize;
      p.epsilon = vek::common::json_float(layer.at("epsilon"), "epsilon", where + ": ");
      // Three lists could be gamma, beta and mean, or beta, mean and variance
      // (a Keras export without scale or without centre): nothing tells which.
      if (weights.is_array() && weights.size() == 3)
        throw Refusal(where + ": \"weights\" holds 3 lists; expected 4 (gamma, beta, mean, variance) or 2 "
                              "(mean, variance)");
      // With any count other than 4, the second pass reads entries 0 and 1 as mean and variance.
      // createBatchNorm and createBatchNorm2D repeat this test on the weights, so the three places
      // must change together.
      p.hasGammaBeta = weights.size() == 4;
    } else if (type == "activation") {
      p.kind = LayerKind::Activation;
      activationStep = true;
    }

    // A type that no branch above names also leaves this false, so its "activation" key is not
    // read. An absent key or an empty name means no activation.
    if (activationStep) {
      const auto it = layer.find("activation");
      if (it != layer.end()) {
        const std::string name = it->get<std::string>();
        if (!name.empty()) {
          debug_print("  activation: " + name, debug);
          // "linear" is how Keras writes the identity: nothing to append.
          if (name != "linear") {
            if (!isActivationName(name)) throw Refusal(where + ": unknown activation \"" + name + "\"");
            // Only a standalone activation needs this check. Dense and both convolutions have
            // already matched their output to the shape, so p.dims is a valid size for the
            // activation in every case.
            if (p.kind == LayerKind::Activation) checkChained(shapeSize(), next, where);
            p.activation = name;
          }
        }
      }
    }
    // Skipped and activation layers hand the incoming width on unchanged.
    if (p.kind != LayerKind::Skipped && p.kind != LayerKind::Activation) next = p.outSize;
    // p.dims equals the current width here, because the checks above have tied the two together.
    if (!p.activation.empty()) next = p.dims;
    plan.layers.push_back(std::move(p));
  }
  return plan;
}

// ---------------------------------------------------------------------------
// Second pass

template <typename T, typename MathsProvider>
std::unique_ptr<Model<T>> parseJson(const json& doc, bool debug) {
  ModelPlan plan;
  try {
    // Every layer is planned before the first one is allocated, so a refusal in the last layer
    // costs no weight storage.
    plan = planModel(doc, debug);
  } catch (const Refusal& refusal) {
    debug_print(std::string("Refused: ") + refusal.what(), debug);
    return nullptr;
  }

  const json& layers = doc.at("layers");
  auto model = std::make_unique<Model<T>>(plan.inputSize);
  for (const LayerPlan& p : plan.layers) {
    // p.index refers to the position in the file's "layers", so doc has to be the same document
    // the plan was made from.
    const json& weights = layers.at(p.index).at("weights");
    switch (p.kind) {
      case LayerKind::Dense: {
        auto dense = std::make_unique<Dense<T>>(p.inSize, p.outSize);
        // Weights are loaded while the unique_ptr still owns the layer, so an exception from a bad
        // list frees it. release() then passes ownership on to the model. The other cases follow
        // the same order.
        loadDense(*dense, weights);
        model->addLayer(dense.release());
        break;
      }
      case LayerKind::Conv1D:
        model->addLayer(createConv1D<T>(p.inSize, p.outSize, p.kernelSize, p.dilation, p.groups, weights).release());
        break;
      case LayerKind::Conv2D:
        model->addLayer(createConv2D<T>(p.numFiltersIn, p.numFeaturesIn, p.numFiltersOut, p.kernelSizeTime,
                                        p.kernelSizeFeature, p.dilation, p.strides, p.validPad, weights)
                            .release());
        break;
      case LayerKind::GRU: {
        auto gru = std::make_unique<GRULayer<T, MathsProvider>>(p.inSize, p.outSize);
        loadGRU(*gru, weights);
        model->addLayer(gru.release());
        break;
      }
      case LayerKind::LSTM: {
        auto lstm = std::make_unique<LSTMLayer<T, MathsProvider>>(p.inSize, p.outSize);
        loadLSTM(*lstm, weights);
        model->addLayer(lstm.release());
        break;
      }
      case LayerKind::PReLU:
        model->addLayer(createPReLU<T>(p.inSize, weights).release());
        break;
      case LayerKind::BatchNorm:
        model->addLayer(createBatchNorm<T>(p.inSize, weights, p.epsilon).release());
        break;
      case LayerKind::BatchNorm2D:
        model->addLayer(createBatchNorm2D<T>(p.numFiltersIn, p.numFeaturesIn, weights, p.epsilon).release());
        break;
      case LayerKind::Activation:
      case LayerKind::Skipped:
        break;
    }
    // The activation becomes a layer of its own and has to be added straight after the layer it
    // belongs to. For a standalone activation the switch adds nothing, and this is its only layer.
    if (!p.activation.empty()) model->addLayer(createActivation<T, MathsProvider>(p.activation, p.dims).release());
  }
  return model;
}

template <typename T, typename MathsProvider>
std::unique_ptr<Activation<T>> createActivation(const std::string& name, int size) {
  if (name == "tanh") return std::make_unique<TanhActivation<T, MathsProvider>>(size);
  if (name == "relu") return std::make_unique<ReLuActivation<T>>(size);
  if (name == "sigmoid") return std::make_unique<SigmoidActivation<T, MathsProvider>>(size);
  if (name == "softmax") return std::make_unique<SoftmaxActivation<T, MathsProvider>>(size);
  // The alpha is fixed at 1; the file is not consulted for it.
  if (name == "elu") return std::make_unique<ELuActivation<T, MathsProvider>>(size, T(1.0));
  return nullptr;
}

// ---------------------------------------------------------------------------
// Layer loaders

template <typename T>
void loadDense(Dense<T>& dense, const json& weights) {
  // The expected shape comes from the layer as built, not from the file, so a kernel larger than
  // planned raises while it is being read.
  const int I = dense.getInSize(), O = dense.getOutSize();
  Grid kernel("dense kernel", {sz(I), sz(O)});
  kernel.read(weights.at(0));
  // The file stores [in][out] and the layer takes [out][in]: with 2 inputs and 3 outputs, file
  // value [1][2] goes to rows[2][1].
  std::vector<std::vector<T>> rows(sz(O), std::vector<T>(sz(I)));
  for (int o = 0; o < O; ++o)
    for (int i = 0; i < I; ++i) rows[sz(o)][sz(i)] = T(kernel(sz(i), sz(o)));
  dense.setWeights(rows);
  // The bias is optional here; without a second list setBias is not called.
  if (weights.size() > 1) {
    const std::vector<float> bias = flatList(weights, 1);
    dense.setBias(std::vector<T>(bias.begin(), bias.end()));
  }
}

template <typename T>
std::unique_ptr<Conv1D<T>> createConv1D(int inSize, int outSize, int kernelSize, int dilation, int groups,
                                        const json& weights) {
  auto conv = std::make_unique<Conv1D<T>>(inSize, outSize, kernelSize, dilation, groups);
  // Exact only when groups divides inSize. planModel ensures that for parseJson; a direct caller
  // has to ensure it itself.
  const int perGroup = inSize / groups;
  Grid kernel("conv1d kernel", {sz(kernelSize), sz(perGroup), sz(outSize)});
  kernel.read(weights.at(0));
  // [out][in / groups][tap], tap 0 the newest frame: the file's first tap is
  // the oldest.
  std::vector<std::vector<std::vector<T>>> w(sz(outSize),
                                             std::vector<std::vector<T>>(sz(perGroup), std::vector<T>(sz(kernelSize))));
  // Reverses time as well as reordering the axes: with kernel size 3, file taps 0, 1, 2 become
  // taps 2, 1, 0.
  for (int j = 0; j < kernelSize; ++j)
    for (int i = 0; i < perGroup; ++i)
      for (int o = 0; o < outSize; ++o) w[sz(o)][sz(i)][sz(kernelSize - 1 - j)] = T(kernel(sz(j), sz(i), sz(o)));
  conv->setWeights(w);
  // Required, unlike the dense bias: with only one list in weights this raises out_of_range.
  const std::vector<float> bias = flatList(weights, 1);
  conv->setBias(std::vector<T>(bias.begin(), bias.end()));
  return conv;
}

template <typename T>
void loadConv2D(Conv2D<T>& conv, const json& weights) {
  // Every time tap's feature-axis layer has the layer's filter counts and
  // feature kernel.
  const auto& taps = conv.getTimeTapLayers();
  // The number of tap layers serves as the kernel's time length. front() needs at least one, which
  // a time kernel of 1 or more provides.
  const int Kt = static_cast<int>(taps.size());
  const int Kf = taps.front().kernelSize, Fi = taps.front().numFiltersIn, Fo = taps.front().numFiltersOut;
  Grid kernel("conv2d kernel", {sz(Kt), sz(Kf), sz(Fi), sz(Fo)});
  kernel.read(weights.at(0));
  // [time tap][filter out][filter in][feature tap]; time tap 0 is the oldest
  // frame in both layouts.
  std::vector<std::vector<std::vector<std::vector<T>>>> w(
      sz(Kt), std::vector<std::vector<std::vector<T>>>(sz(Fo), std::vector<std::vector<T>>(sz(Fi), std::vector<T>(sz(Kf)))));
  // Only the axes move and time is not reversed, in contrast to conv1d: file value [1][2][0][3]
  // goes to w[1][3][0][2].
  for (int t = 0; t < Kt; ++t)
    for (int k = 0; k < Kf; ++k)
      for (int i = 0; i < Fi; ++i)
        for (int o = 0; o < Fo; ++o) w[sz(t)][sz(o)][sz(i)][sz(k)] = T(kernel(sz(t), sz(k), sz(i), sz(o)));
  conv.setWeights(w);
  const std::vector<float> bias = flatList(weights, 1);
  conv.setBias(std::vector<T>(bias.begin(), bias.end()));
}

template <typename T>
std::unique_ptr<Conv2D<T>> createConv2D(int numFiltersIn, int numFeaturesIn, int numFiltersOut, int kernelSizeTime,
                                        int kernelSizeFeature, int dilation, int stride, bool validPad,
                                        const json& weights) {
  auto conv = std::make_unique<Conv2D<T>>(numFiltersIn, numFeaturesIn, numFiltersOut, kernelSizeTime,
                                          kernelSizeFeature, dilation, stride, validPad);
  loadConv2D(*conv, weights);
  return conv;
}

template <typename T, typename MathsProvider>
void loadGRU(GRULayer<T, MathsProvider>& gru, const json& weights) {
  const int I = gru.getInSize(), H = gru.getOutSize();
  // Reads an n x width grid and copies it row by row. The three H-wide blocks keep the file's
  // order, whereas loadLSTM has to permute its four.
  auto rows = [](const char* name, const json& entry, int n, int width) {
    Grid grid(name, {sz(n), sz(width)});
    grid.read(entry);
    std::vector<std::vector<T>> r(sz(n), std::vector<T>(sz(width)));
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < width; ++b) r[sz(a)][sz(b)] = T(grid(sz(a), sz(b)));
    return r;
  };
  gru.setInputWeights(rows("gru kernel", weights.at(0), I, 3 * H));
  gru.setRecurrentWeights(rows("gru recurrent kernel", weights.at(1), H, 3 * H));
  // The bias must be nested as two rows of 3H values; a flat list of numbers raises type_error
  // 304.
  gru.setBiasWeights(rows("gru bias", weights.at(2), 2, 3 * H));
}

template <typename T, typename MathsProvider>
void loadLSTM(LSTMLayer<T, MathsProvider>& lstm, const json& weights) {
  const int I = lstm.getInSize(), H = lstm.getOutSize();
  auto rows = [H](const char* name, const json& entry, int n) {
    Grid grid(name, {sz(n), sz(4 * H)});
    grid.read(entry);
    std::vector<std::vector<T>> r;
    r.reserve(sz(n));
    // Each row is permuted on its own, so input and recurrent kernels reach the layer in the same
    // block order as the bias below.
    for (int a = 0; a < n; ++a) r.push_back(reorderLstmRow<T>([&](size_t b) { return grid(sz(a), b); }, H));
    return r;
  };
  lstm.setInputWeights(rows("lstm kernel", weights.at(0), I));
  lstm.setRecurrentWeights(rows("lstm recurrent kernel", weights.at(1), H));
  const std::vector<float> bias = flatList(weights, 2);
  // reorderLstmRow reads positions 0 to 4H - 1 without bounds checks, so a short list has to be
  // stopped here. A longer one passes and its tail is ignored: with H = 2, a list of 10 uses its
  // first 8.
  if (bias.size() < sz(4 * H))
    throw std::invalid_argument("lstm bias: expected at least " + std::to_string(4 * H) + " values, got " +
                             std::to_string(bias.size()));
  lstm.setBiasWeights(reorderLstmRow<T>([&](size_t b) { return bias[b]; }, H));
}

template <typename T>
void loadPReLU(PReLUActivation<T>& prelu, const json& weights) {
  // The alphas sit one level deeper than other flat lists: [[[0.1, 0.2]]] gives 0.1 and 0.2.
  // Further rows of the first list are not read.
  const std::vector<float> alphas = vek::common::json_float_list(weights.at(0).at(0), "weights");
  prelu.setAlphaValues(std::vector<T>(alphas.begin(), alphas.end()));
}

template <typename T>
std::unique_ptr<PReLUActivation<T>> createPReLU(int size, const json& weights) {
  auto prelu = std::make_unique<PReLUActivation<T>>(size);
  loadPReLU(*prelu, weights);
  return prelu;
}

template <typename T, typename Layer>
void loadBatchNorm(Layer& layer, const json& weights, bool hasGammaBeta) {
  auto list = [&](size_t entry) {
    const std::vector<float> v = flatList(weights, entry);
    return std::vector<T>(v.begin(), v.end());
  };
  // A cursor over the lists, so mean and variance are entries 2 and 3 when gamma and beta come
  // first, and 0 and 1 when they are absent. The calls must stay in this order.
  size_t entry = 0;
  if (hasGammaBeta) {
    layer.setGamma(list(entry++));
    layer.setBeta(list(entry++));
  }
  layer.setRunningMean(list(entry++));
  layer.setRunningVariance(list(entry));
}

template <typename T>
std::unique_ptr<BatchNorm1DLayer<T>> createBatchNorm(int size, const json& weights, float epsilon) {
  auto bn = std::make_unique<BatchNorm1DLayer<T>>(size);
  // T has to be given explicitly because it appears in no parameter; the layer type is deduced.
  loadBatchNorm<T>(*bn, weights, weights.size() == 4);
  bn->setEpsilon(T(epsilon));
  return bn;
}

template <typename T>
std::unique_ptr<BatchNorm2DLayer<T>> createBatchNorm2D(int numFiltersIn, int numFeaturesIn, const json& weights,
                                                       float epsilon) {
  auto bn = std::make_unique<BatchNorm2DLayer<T>>(numFiltersIn, numFeaturesIn);
  loadBatchNorm<T>(*bn, weights, weights.size() == 4);
  bn->setEpsilon(T(epsilon));
  return bn;
}

// The instances the system uses.
template std::unique_ptr<Model<float>> parseJson<float, Ravlin::FastMathsProvider>(const json&, bool);
// The template bodies live in this unit, so another sample type or maths provider needs its own
// line here before other units can link against it.
template std::unique_ptr<Activation<float>> createActivation<float, Ravlin::FastMathsProvider>(const std::string&,
                                                                                              int);
template void loadDense<float>(Dense<float>&, const json&);
template std::unique_ptr<Conv1D<float>> createConv1D<float>(int, int, int, int, int, const json&);
template void loadConv2D<float>(Conv2D<float>&, const json&);
template std::unique_ptr<Conv2D<float>> createConv2D<float>(int, int, int, int, int, int, int, bool, const json&);
template void loadGRU<float, Ravlin::FastMathsProvider>(GRULayer<float, Ravlin::FastMathsProvider>&, const json&);
template void loadLSTM<float, Ravlin::FastMathsProvider>(LSTMLayer<float, Ravlin::FastMathsProvider>&, const json&);
template void loadPReLU<float>(PReLUActivation<float>&, const json&);
template std::unique_ptr<PReLUActivation<float>> createPReLU<float>(int, const json&);
template void loadBatchNorm<float, BatchNorm1DLayer<float>>(BatchNorm1DLayer<float>&, const json&, bool);
template void loadBatchNorm<float, BatchNorm2DLayer<float>>(BatchNorm2DLayer<float>&, const json&, bool);
template std::unique_ptr<BatchNorm1DLayer<float>> createBatchNorm<float>(int, const json&, float);
template std::unique_ptr<BatchNorm2DLayer<float>> createBatchNorm2D<float>(int, int, const json&, float);

}  // namespace json_parser
}  // namespace Lamina
