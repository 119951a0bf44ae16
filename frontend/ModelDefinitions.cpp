/*
 * Holds the process-wide lists of fixed WaveNet and LSTM shapes and matches a model file against
 * them. FillModelDefinitions has to run before the two find functions, which otherwise search
 * empty lists and return null. A WaveNet must first fit one of two dilation layouts, and then its
 * channel count and head size select the definition.
 */
#include "frontend/ModelDefinitions.h"

#include <cstdint>
#include <mutex>

#include "common/JsonNumbers.h"

namespace Ravlin {

std::vector<int> stdDilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
std::vector<int> liteDilations = {1, 2, 4, 8, 16, 32, 64};
// Order counts, since CheckDilations compares position by position: the same 13 values in another
// order do not match.
std::vector<int> liteDilations2 = {128, 256, 512, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

std::list<InternalWaveNetDefinitionBase*> internalWavenetModelDefs;
std::list<InternalLSTMDefinitionBase*> internalLSTMModelDefs;
bool modelDefsAreLoaded = false;

void FillModelDefinitions() {
  // Loads may run on several threads at once: the lists are filled exactly
  // once, and every caller returns only after they are complete.
  static std::once_flag filled;
  std::call_once(filled, [] {
    AppendInternalWaveNetDefinitions(internalWavenetModelDefs);
    AppendInternalLSTMDefinitions(internalLSTMModelDefs);
    modelDefsAreLoaded = true;
  });
}

// The size test comes first because indexing a const JSON array is not range-checked by the
// library. Numbers compare by value, so 8.0 in a file matches 8.
bool CheckDilations(const nlohmann::json& value, std::vector<int>& expected) {
  if (value.size() != expected.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Non-arrays raise the library's type error here, as documented.
    if (value[i] != nlohmann::json(expected[i])) return false;
  }
  return true;
}

// Null means that no fixed shape fits, while a missing key or a flag that is not a boolean raises
// the library's error. The head bias must be off in the first array and on in the second.
InternalWaveNetDefinitionBase* FindInternalWaveNetDefinition(const nlohmann::json& config) {
  const nlohmann::json& layers = config.at("layers");
  if (layers.size() != 2) return nullptr;
  const nlohmann::json& a0 = layers.at(0);
  const nlohmann::json& a1 = layers.at(1);
  if (a0.at("gated").get<bool>()) return nullptr;
  if (a1.at("gated").get<bool>()) return nullptr;
  if (a0.at("head_bias").get<bool>()) return nullptr;
  if (!a1.at("head_bias").get<bool>()) return nullptr;
  // The first array's channel count decides which layout is required: 16 needs the standard list
  // in both arrays, and any other count needs the lite pair. A 16-channel file with lite dilations
  // therefore gets null.
  if (a0.at("channels") == nlohmann::json(16)) {
    if (!CheckDilations(a0.at("dilations"), stdDilations)) return nullptr;
    if (!CheckDilations(a1.at("dilations"), stdDilations)) return nullptr;
  } else {
    if (!CheckDilations(a0.at("dilations"), liteDilations)) return nullptr;
    if (!CheckDilations(a1.at("dilations"), liteDilations2)) return nullptr;
  }
  // Unsigned by the library's conversion (fractions truncated), refusing a
  // value no size can have.
  using vek::common::Fraction;
  const auto channels = vek::common::json_size(a0.at("channels"), "channels", 0, UINT64_MAX, Fraction::Truncate,
                                               "WaveNet model: layer array 0: ");
  const auto headSize = vek::common::json_size(a0.at("head_size"), "head_size", 0, UINT64_MAX, Fraction::Truncate,
                                               "WaveNet model: layer array 0: ");
  // Channels and head size come from the first array; the first registered definition with both
  // values wins.
  for (auto* def : internalWavenetModelDefs) {
    if (def->GetNumChannels() == channels && def->GetHeadSize() == headSize) return def;
  }
  return nullptr;
}

InternalLSTMDefinitionBase* FindInternalLSTMDefinition(size_t numLayers, size_t hiddenSize) {
  for (auto* def : internalLSTMModelDefs) {
    if (def->GetNumLayers() == numLayers && def->GetHiddenSize() == hiddenSize) return def;
  }
  return nullptr;
}

}  // namespace Ravlin
