// Keras-style model reader of the layer library: a parsed ".json" / ".aidax"
// layer list in, a Lamina::Model out.
//
// Document: {"in_shape": [...], "layers": [{"type", "shape", "weights",
// "activation"?, per-kind keys}, ...]}. Every size ("in_shape", "shape" and
// the per-kind parameters read by their last entry) follows one rule: a value
// of exactly four entries gives entry 2 x entry 3, anything else its last
// entry (a bare number is its own last entry), each converted to int.
//
// Reading runs in two passes. The first reads every key of every layer,
// applies the size rule and checks the parameters (positive and bounded sizes,
// kernel sizes, dilations, strides and groups that fit, each layer's input
// size equal to what reaches it, known activation names, unambiguous
// batch-normalisation weight lists). Only a file that passes is built, layer
// by layer, by the second pass. A refused file gives an empty pointer and
// nothing is built. Malformed JSON content raises the JSON library's errors
// unchanged; a weight outside its layer's shape raises std::out_of_range, and
// a list too short (or, where it is copied by its length, too long) for its
// layer std::invalid_argument.
//
// Load time only: everything here allocates and may throw.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lamina/Lamina.h"

namespace Lamina {
namespace json_parser {

using json = nlohmann::json;

// Largest size (frame width, kernel size, dilation, stride, filter count) a
// file may give, and the most floats one layer may hold in weights and state.
constexpr int64_t kMaxSize = 1 << 16;
constexpr int64_t kMaxLayerFloats = int64_t(1) << 24;

// Why a file was refused. Raised by planModel only; parseJson turns it into an
// empty pointer, so it never leaves the reader.
class Refusal : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class LayerKind { Dense, Conv1D, Conv2D, GRU, LSTM, PReLU, BatchNorm, BatchNorm2D, Activation, Skipped };

// One entry of "layers" as the first pass read it.
struct LayerPlan {
  size_t index = 0;  // position in "layers"
  LayerKind kind = LayerKind::Skipped;
  std::string type;
  int dims = 0;     // the size rule applied to "shape"
  int inSize = 0;   // of the layer built (0 for "activation" and skipped entries)
  int outSize = 0;
  // "conv1d"
  int kernelSize = 0, dilation = 0, groups = 1;
  // "conv2d" ("dilation" above), "batchnorm2d" (the two filter counts)
  int kernelSizeTime = 0, kernelSizeFeature = 0, strides = 0;
  int numFiltersIn = 0, numFeaturesIn = 0, numFiltersOut = 0;
  bool validPad = true;
  float epsilon = 0.0f;           // "batchnorm", "batchnorm2d"
  bool hasGammaBeta = false;      // "batchnorm": "weights" holds four lists
  std::string activation;         // appended after the layer; empty: none
};

struct ModelPlan {
  int inputSize = 0;
  std::vector<LayerPlan> layers;
};

// A JSON number or boolean as an integer: fractions truncated towards zero,
// values beyond the 64-bit range saturated. Any other value raises the JSON
// library's type_error 302.
int64_t jsonToInt(const json& v);

// Writes text and a newline to standard output (flushed) when debug is set.
void debug_print(const std::string& text, bool debug);

// The first pass. Raises Refusal for a file that is not to be built, and the
// JSON library's errors for missing keys and mistyped values.
ModelPlan planModel(const json& doc, bool debug);

// The whole reader: the model in sole ownership, or an empty pointer when the
// file is refused ("in_shape" or "layers" not an array, or a check of the
// first pass fails; with debug set, the reason is printed).
template <typename T, typename MathsProvider>
std::unique_ptr<Model<T>> parseJson(const json& doc, bool debug);

// "tanh", "relu", "sigmoid", "softmax", "elu" (alpha 1) of the given size;
// an empty pointer for any other name.
template <typename T, typename MathsProvider>
std::unique_ptr<Activation<T>> createActivation(const std::string& name, int size);

// Layer loaders. Each takes the layer object's "weights": an array whose
// entries are read by index (type_error 304 when it is not an array,
// out_of_range 401 when an entry is missing). Nested entries are read into a
// zero-filled grid of the layer's shape: a value outside it raises
// std::out_of_range, values the file leaves out stay 0.

// entry 0 kernel [in][out] (transposed into the layer's [out][in]);
// entry 1, optional, bias [out].
template <typename T>
void loadDense(Dense<T>& dense, const json& weights);

// entry 0 kernel [kernel_size][in / groups][out], taps oldest first (reversed:
// the layer's tap 0 is the newest frame); entry 1 bias [out].
template <typename T>
std::unique_ptr<Conv1D<T>> createConv1D(int inSize, int outSize, int kernelSize, int dilation, int groups,
                                        const json& weights);

// entry 0 kernel [time tap][feature tap][filter in][filter out] (moved to the
// layer's [time tap][filter out][filter in][feature tap]); entry 1 bias.
template <typename T>
void loadConv2D(Conv2D<T>& conv, const json& weights);
template <typename T>
std::unique_ptr<Conv2D<T>> createConv2D(int numFiltersIn, int numFeaturesIn, int numFiltersOut, int kernelSizeTime,
                                        int kernelSizeFeature, int dilation, int stride, bool validPad,
                                        const json& weights);

// entries kernel [in][3H], recurrent kernel [H][3H], bias [2][3H] (input bias,
// recurrent bias); gate blocks z, r, candidate, as the layer holds them.
template <typename T, typename MathsProvider>
void loadGRU(GRULayer<T, MathsProvider>& gru, const json& weights);

// entries kernel [in][4H], recurrent kernel [H][4H], bias [4H]; the file's gate
// blocks i, f, c~, o are moved to the layer's f, i, o, c~.
template <typename T, typename MathsProvider>
void loadLSTM(LSTMLayer<T, MathsProvider>& lstm, const json& weights);

// entry 0 holds the alpha list at its entry 0: one value for every element,
// or up to size values from the front.
template <typename T>
void loadPReLU(PReLUActivation<T>& prelu, const json& weights);
template <typename T>
std::unique_ptr<PReLUActivation<T>> createPReLU(int size, const json& weights);

// Four lists gamma, beta, moving mean, moving variance (hasGammaBeta), or two:
// moving mean, moving variance; each at most the layer's parameter count.
// The create functions set epsilon after it.
template <typename T, typename Layer>
void loadBatchNorm(Layer& layer, const json& weights, bool hasGammaBeta);
template <typename T>
std::unique_ptr<BatchNorm1DLayer<T>> createBatchNorm(int size, const json& weights, float epsilon);
template <typename T>
std::unique_ptr<BatchNorm2DLayer<T>> createBatchNorm2D(int numFiltersIn, int numFeaturesIn, const json& weights,
                                                       float epsilon);

}  // namespace json_parser
}  // namespace Lamina
