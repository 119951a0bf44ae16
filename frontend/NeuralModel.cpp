/*
 * Fills the header fields shared by all models from either of two file styles, looks up metadata
 * text and feeds silence through a model to settle it. Optional fields that are absent or of
 * another type keep their defaults, so a sparse header still gives usable levels. InternalModel
 * reads the header before it builds the network, so header errors surface first.
 */
#include "frontend/NeuralModel.h"

#include <algorithm>

#include "common/JsonNumbers.h"

namespace Ravlin {

// Values are stored as JSON text, so a string comes back with its quotes. With duplicate keys the
// earliest pair wins.
std::string NeuralModel::GetMetadata(const std::string key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::string();
}

void NeuralModelImpl::ReadVEKConfig(const nlohmann::json& doc) {
  modelVersion = doc.at("version").get<std::string>();
  if (doc.contains("metadata")) AddMetadata(doc["metadata"]);
  if (doc.contains("sample_rate")) {
    const auto& sr = doc["sample_rate"];
    if (sr.is_number())
      sampleRate = static_cast<float>(vek::common::checked_sample_rate(sr.get<double>(), "sample_rate"));
  }
  if (doc.contains("metadata")) {
    const auto& md = doc["metadata"];
    if (md.is_object()) {
      // A null or textual entry leaves the member alone. A loudness of -24 makes the recommended
      // output adjustment -18 - (-24) = 6 dB.
      auto take = [&md](const char* key, float& member) {
        auto it = md.find(key);
        if (it != md.end() && it->is_number()) member = vek::common::json_float(*it, key, "\"metadata\": ");
      };
      take("loudness", modelLoudnessDB);
      take("input_level_dbu", modelInputLevelDBu);
      take("output_level_dbu", modelOutputLevelDBu);
    }
  }
}

void NeuralModelImpl::ReadKerasConfig(const nlohmann::json& doc) {
  if (!doc.is_object()) return;
  // A value beyond the float range is refused as the core header refuses one.
  auto number = [&doc](const char* key, float& out) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return false;
    out = vek::common::json_float(*it, key, "Keras-style model: ");
    return true;
  };
  float value = 0.0f;
  if (number("samplerate", value)) sampleRate = value;
  if (number("in_gain", value)) modelInputLevelDBu = value;
  // Inverts GetRecommendedOutputDBAdjustment, which then returns the gain itself: for 3, the
  // loudness is -21 and -18 - (-21) = 3.
  if (number("out_gain", value)) modelLoudnessDB = -18.0f - value;
}

void NeuralModelImpl::AddMetadata(const nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [key, v] : value.items()) {
      if (!v.is_null()) metadata.emplace_back(key, v.dump());
    }
  } else if (value.is_array()) {
    // Keys are the original positions, and nulls leave gaps: ["a", null, "b"] gives the keys 0 and
    // 2.
    for (size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_null()) metadata.emplace_back(std::to_string(i), value[i].dump());
    }
  } else if (!value.is_null()) {
    metadata.emplace_back(std::string(), value.dump());
  }
}

void NeuralModelImpl::Prewarm(size_t numSamples, size_t blockSize) {
  // Also guards the division below.
  if (blockSize == 0) return;
  // The models' own block sizes (64) take their silence from the stack, so a
  // prewarm on the audio thread (a composite's quality change) allocates nothing.
  constexpr size_t kStackBlock = 256;
  float stackIn[kStackBlock], stackOut[kStackBlock];
  std::vector<float> heapIn, heapOut;
  float* in = stackIn;
  float* out = stackOut;
  if (blockSize > kStackBlock) {
    heapIn.assign(blockSize, 0.0f);
    heapOut.assign(blockSize, 0.0f);
    in = heapIn.data();
    out = heapOut.data();
  } else {
    std::fill_n(stackIn, blockSize, 0.0f);
  }
  const size_t blocks = numSamples / blockSize;
  // 1000 samples in blocks of 64 make 15 calls, and the last 40 samples are not run. The same
  // input buffer is passed each time, so it stays silent only while Process does not write to its
  // input.
  for (size_t i = 0; i < blocks; ++i) Process(in, out, blockSize);
}

bool InternalModel::LoadFromVEKJson(const nlohmann::json& doc) {
  ReadVEKConfig(doc);
  return CreateModelFromVEKJson(doc);
}

}  // namespace Ravlin
