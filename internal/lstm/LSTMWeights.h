// Reading LSTM weights from model files, shared by both LSTM sizes.
//
// Core-format "LSTM" files stream, per layer of input size I and hidden size
// H: the 4H x (I + H) gate matrix row by row (I input weights, then H
// recurrent weights per row), the 4H gate bias, the initial hidden state (H)
// and the initial cell state (H); then the head weights (H) and the head bias.
//
// Keras-style LSTM stacks ("lstm" entries, then one "dense" entry) give per
// layer a kernel [I][4H], a recurrent kernel [H][4H] and a bias [4H], and for
// the head weights [H][1] and a bias [1]. Both carry the gate blocks in the
// order the step uses (i, f, g, o); nothing is reordered.
//
// Everything here runs at load time: it allocates and throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Ravlin {

// The parsed weights of one Keras-style "lstm" entry, each flattened row after row.
struct LSTMLayerDef {
  std::vector<float> kernel;           // I rows of 4H
  std::vector<float> recurrentKernel;  // H rows of 4H
  std::vector<float> bias;             // 4H
};

// A parsed Keras-style LSTM stack; the head bias is held by the caller.
struct LSTMDef {
  std::vector<LSTMLayerDef> layers;  // file order
  std::vector<float> headWeights;
};

// Depth-first flattening of a nested list of numbers: null and an empty
// object give an empty list; any other non-array value, and any element that
// is neither an array nor a number, raise the JSON library's type error.
std::vector<float> FlattenWeights(const nlohmann::json& value);

namespace detail {

[[noreturn]] void RefuseLSTM(const std::string& what);

// A layer count or hidden size: a whole number from 1 to 2^32. Missing keys
// and non-numbers raise the JSON library's errors; negative, fractional, zero
// or absurdly large values a std::runtime_error naming the key (after
// `where`, which says where it is read).
size_t ReadLSTMSize(const nlohmann::json& value, const std::string& key, const std::string& where = {});

// Floats a core-format file of this shape streams (all layers, then the head);
// the arithmetic is checked and an overflow refused.
size_t LSTMStreamCount(size_t numLayers, size_t hiddenSize);

// The "weights" of a core-format file as floats, refused with a
// std::runtime_error when it holds fewer than `needed` numbers (before any
// conversion). Surplus floats are kept and ignored by the caller.
std::vector<float> ReadLSTMStream(const nlohmann::json& doc, size_t needed, size_t numLayers, size_t hiddenSize);

// Reads a Keras-style LSTM stack into `def` and `headBias`. False for a layout
// these models do not run: fewer than two entries, a last entry that is not a
// linear one-output "dense", a leading entry that is not "lstm", or a further
// "lstm" entry whose "shape" names another hidden size than `hiddenSize`
// (0: not checked). Malformed content raises the JSON library's errors.
bool ParseKerasLSTMStack(const nlohmann::json& doc, size_t hiddenSize, LSTMDef& def, float& headBias);

// Refuses a parsed stack whose lists are shorter than a network of
// `numLayers` layers of `hiddenSize` units needs (std::runtime_error).
void CheckKerasLSTMStack(const LSTMDef& def, size_t numLayers, size_t hiddenSize);

// The hidden size that the first "lstm" entry's "shape" names (its last element).
size_t ReadKerasHiddenSize(const nlohmann::json& doc);

}  // namespace detail
}  // namespace Ravlin
