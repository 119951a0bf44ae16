/*
 * Turns the JSON of both LSTM file formats into sizes and flat float lists, and refuses what
 * cannot fill the network. For a core-format file the sizes give a float count through
 * LSTMStreamCount, which ReadLSTMStream then demands of the file. For a Keras-style file
 * ParseKerasLSTMStack fills an LSTMDef, and CheckKerasLSTMStack has to pass before the weights are
 * copied, because the layers copy without looking at lengths. A layout that does not fit returns
 * false, while short lists and overflowing sizes throw.
 */
#include "internal/lstm/LSTMWeights.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/JsonNumbers.h"

namespace Ravlin {

namespace {

using json = nlohmann::json;

// Sizes this large still overflow when multiplied: 4H * (1 + H) with H = 2^32 exceeds 2^66. That
// is why the counts below go through CheckedMul and CheckedAdd.
constexpr uint64_t kMaxSize = uint64_t(1) << 32;

size_t CheckedMul(size_t a, size_t b) {
  // Dividing the limit tests the product without computing it; the zero test comes first to avoid
  // dividing by zero.
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) detail::RefuseLSTM("layout sizes overflow");
  return a * b;
}

size_t CheckedAdd(size_t a, size_t b) {
  if (b > std::numeric_limits<size_t>::max() - a) detail::RefuseLSTM("layout sizes overflow");
  return a + b;
}

// Walks depth first, so nested rows come out in file order: [[1, 2], [3, 4]] gives 1, 2, 3, 4.
void AppendFlattened(const json& array, std::vector<float>& out) {
  for (const json& element : array) {
    if (element.is_array()) {
      AppendFlattened(element, out);
    } else if (element.is_number()) {
      out.push_back(vek::common::json_float(element, "weights", "LSTM model: "));
    } else {
      throw json::type_error::create(302, std::string("type must be number, but is ") + element.type_name(),
                                     &element);
    }
  }
}

// The number a Keras "shape" ends in, or null when it ends in none.
const json* LastShapeNumber(const json& entry) {
  auto it = entry.find("shape");
  if (it == entry.end()) return nullptr;
  const json* last = &*it;
  if (it->is_array()) {
    if (it->empty()) return nullptr;
    last = &it->back();
  }
  return last->is_number() ? last : nullptr;
}

// An entry without a usable shape number passes, leaving the length checks to decide. Against 8
// units, [null, null, 8] matches and [null, null, 12] does not.
bool ShapeNames(const json& entry, size_t units) {
  const json* last = LastShapeNumber(entry);
  return last == nullptr || last->get<double>() == static_cast<double>(units);
}

// The head is linear: an "activation" other than "" or "linear" belongs to a
// model that applies it, so such a file is left to the layer library.
bool IsLinearHead(const json& entry) {
  auto it = entry.find("activation");
  if (it == entry.end()) return true;
  // A null or any other non-string activation counts as not linear.
  return it->is_string() && (it->get<std::string>().empty() || it->get<std::string>() == "linear");
}

// Only a minimum: surplus floats pass, and the layers copy just the count they need.
void CheckLength(const std::vector<float>& list, size_t needed, const std::string& what) {
  if (list.size() < needed) {
    detail::RefuseLSTM(what + " holds " + std::to_string(list.size()) + " floats, but the network needs " +
                       std::to_string(needed));
  }
}

}  // namespace

std::vector<float> FlattenWeights(const json& value) {
  std::vector<float> out;
  // Null and an empty object become an empty list, which CheckLength later reports as too short;
  // any other non-array throws.
  if (value.is_null()) return out;
  if (value.is_object() && value.empty()) return out;
  if (!value.is_array()) {
    throw json::type_error::create(
        305, std::string("cannot use operator[] with a numeric argument with ") + value.type_name(), &value);
  }
  AppendFlattened(value, out);
  return out;
}

namespace detail {

// Never returns. Callers such as CheckedMul rely on this and carry on without an else.
void RefuseLSTM(const std::string& what) { throw std::runtime_error("LSTM model: " + what); }

size_t ReadLSTMSize(const json& value, const std::string& key, const std::string& where) {
  return static_cast<size_t>(
      vek::common::json_size(value, key, 1, kMaxSize, vek::common::Fraction::Refuse, "LSTM model: " + where));
}

// Two layers of 8 units need 336 + 560 floats, plus 8 head weights and the bias, 905 in all.
// numLayers must be at least 1, or numLayers - 1 wraps around.
size_t LSTMStreamCount(size_t numLayers, size_t hiddenSize) {
  const size_t gates = CheckedMul(4, hiddenSize);
  // first layer: 4H (1 + H) + 6H; every further layer: 4H * 2H + 6H
  const size_t states = CheckedMul(6, hiddenSize);
  const size_t first = CheckedAdd(CheckedMul(gates, CheckedAdd(1, hiddenSize)), states);
  const size_t further = CheckedAdd(CheckedMul(gates, CheckedMul(2, hiddenSize)), states);
  size_t total = CheckedAdd(first, CheckedMul(numLayers - 1, further));
  return CheckedAdd(total, CheckedAdd(hiddenSize, 1));
}

std::vector<float> ReadLSTMStream(const json& doc, size_t needed, size_t numLayers, size_t hiddenSize) {
  const json& weights = doc.at("weights");
  // Comparing the element count first refuses a short list before any float is converted.
  if (weights.is_array() && weights.size() < needed) {
    RefuseLSTM("\"weights\" holds " + std::to_string(weights.size()) + " floats, but " +
               std::to_string(numLayers) + " layer(s) of hidden size " + std::to_string(hiddenSize) + " need " +
               std::to_string(needed));
  }
  return vek::common::json_float_list(weights, "weights", "LSTM model: ");  // the library's type errors for non-numbers
}

// The head is examined before the layers, and def is filled along the way, so after false or a
// throw its content is partial and must not be used. A hiddenSize of 0 skips the comparison with
// each layer's shape.
bool ParseKerasLSTMStack(const json& doc, size_t hiddenSize, LSTMDef& def, float& headBias) {
  const json& layers = doc.at("layers");
  if (!layers.is_array() && !layers.is_object()) return false;
  const size_t n = layers.size();
  if (n < 2) return false;

  const json& head = layers.at(n - 1);  // an object "layers" raises the library's type error
  if (head.at("type") != "dense") return false;
  if (!IsLinearHead(head) || !ShapeNames(head, 1)) return false;
  const json& headWeights = head.at("weights");
  def.headWeights = FlattenWeights(headWeights.at(0));
  headBias = vek::common::json_float(headWeights.at(1).at(0), "weights", "LSTM model: the head bias: ");

  def.layers.clear();
  for (size_t i = 0; i + 1 < n; ++i) {
    const json& entry = layers.at(i);
    if (entry.at("type") != "lstm") return false;
    // A stack of several hidden sizes cannot run here; the layer library takes it.
    if (hiddenSize != 0 && !ShapeNames(entry, hiddenSize)) return false;
    const json& w = entry.at("weights");
    LSTMLayerDef layer;
    layer.kernel = FlattenWeights(w.at(0));
    layer.recurrentKernel = FlattenWeights(w.at(1));
    layer.bias = FlattenWeights(w.at(2));
    def.layers.push_back(std::move(layer));
  }
  return true;
}

// For 8 units the first kernel needs 32 floats and a further one 256; each recurrent kernel needs
// 256 and each bias 32. The loop ends at the shorter of the two counts, so a missing layer is not
// reported here and the caller has to compare the counts.
void CheckKerasLSTMStack(const LSTMDef& def, size_t numLayers, size_t hiddenSize) {
  const size_t gates = CheckedMul(4, hiddenSize);
  for (size_t i = 0; i < numLayers && i < def.layers.size(); ++i) {
    const LSTMLayerDef& layer = def.layers[i];
    const size_t inputs = i == 0 ? 1 : hiddenSize;
    const std::string where = "layer " + std::to_string(i) + ": ";
    CheckLength(layer.kernel, CheckedMul(inputs, gates), where + "the kernel");
    CheckLength(layer.recurrentKernel, CheckedMul(hiddenSize, gates), where + "the recurrent kernel");
    CheckLength(layer.bias, gates, where + "the bias");
  }
  CheckLength(def.headWeights, hiddenSize, "the \"dense\" head's weights");
}

size_t ReadKerasHiddenSize(const json& doc) {
  const json& shape = doc.at("layers").at(0).at("shape");
  // Tested first because back() needs an element to return.
  if (shape.empty()) RefuseLSTM("the first layer's \"shape\" is empty; its last entry is the hidden size");
  return ReadLSTMSize(shape.back(), "shape", "the hidden size (the last entry of the first layer's \"shape\"): ");
}

}  // namespace detail
}  // namespace Ravlin
