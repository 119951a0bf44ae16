#include "fuzz/FuzzEntries.h"

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/JsonDocument.h"
#include "core/dsp.h"
#include "core/get_dsp.h"
#include "frontend/NeuralModelLoader.h"

namespace vek_fuzz {
namespace {

constexpr int kLoadBlock = 64;    // maxAudioBufferSize while loading
constexpr int kLargeBlock = 200;  // the size the host moves to afterwards
constexpr int kSmallBlock = 16;   // and then down to
// Blocks after the load, then after each resize: full, single-frame, ragged.
constexpr std::array<int, 3> kBlocksAtLoadSize = {kLoadBlock, 1, 33};
constexpr std::array<int, 2> kBlocksAtLargeSize = {kLargeBlock, 7};
constexpr std::array<int, 2> kBlocksAtSmallSize = {kSmallBlock, 5};

enum class Samples { Finite, WithNonFinite };

// A quiet sine with one loud sample, so that saturating paths run too; a host
// may also hand over an infinity or a NaN, which must not crash a model.
void FillSignal(float* samples, int frames, int& phase, Samples kind) {
  for (int i = 0; i < frames; ++i, ++phase) {
    samples[i] = 0.25f * std::sin(0.05f * static_cast<float>(phase));
    if (phase % 97 == 13) samples[i] = 8.0f;
  }
  if (kind == Samples::WithNonFinite && frames >= 2) {
    samples[0] = std::numeric_limits<float>::infinity();
    samples[frames - 1] = std::numeric_limits<float>::quiet_NaN();
  }
}

// The load-time refusal check: a std::exception with a message is a refusal;
// memory exhaustion and unchecked sizes are not (see the header).
template <typename Load>
bool LoadRefused(Load&& load) {
  try {
    load();
    return false;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::length_error&) {
    throw;
  } catch (const std::exception&) {
    return true;
  }
}

void RunNeuralModel(Ravlin::NeuralModel& model) {
  std::vector<float> in(kLargeBlock), out(kLargeBlock);
  int phase = 0;
  auto run = [&](int frames, Samples kind = Samples::Finite) {
    FillSignal(in.data(), frames, phase, kind);
    model.Process(in.data(), out.data(), static_cast<size_t>(frames));
  };
  (void)model.GetSampleRate();
  (void)model.GetReceptiveFieldSize();
  (void)model.GetRecommendedInputDBAdjustment();
  (void)model.GetRecommendedOutputDBAdjustment();
  for (int frames : kBlocksAtLoadSize) run(frames);
  model.SetMaxAudioBufferSize(kLargeBlock);
  for (int frames : kBlocksAtLargeSize) run(frames);
  if (model.HasQualityScaling()) {
    model.SetQualityScaleFactor(0.5f);
    for (int frames : kBlocksAtLargeSize) run(frames);
    model.SetQualityScaleFactor(1.0f);
    run(kLargeBlock);
  }
  model.SetMaxAudioBufferSize(kSmallBlock);
  for (int frames : kBlocksAtSmallSize) run(frames);
  run(kSmallBlock, Samples::WithNonFinite);
}

void RunDsp(vek::DSP& dsp) {
  const int inChannels = dsp.in_channels;
  const int outChannels = dsp.out_channels;
  std::vector<std::vector<float>> in(inChannels, std::vector<float>(kLargeBlock));
  std::vector<std::vector<float>> out(outChannels, std::vector<float>(kLargeBlock));
  std::vector<const float*> inPtrs;
  std::vector<float*> outPtrs;
  for (auto& channel : in) inPtrs.push_back(channel.data());
  for (auto& channel : out) outPtrs.push_back(channel.data());
  int phase = 0;
  auto run = [&](int frames, Samples kind = Samples::Finite) {
    const int start = phase;
    for (auto& channel : in) {
      phase = start;
      FillSignal(channel.data(), frames, phase, kind);
    }
    dsp.process(inPtrs.data(), outPtrs.data(), frames);
  };

  const double sampleRate = dsp.GetExpectedSampleRate();
  dsp.Reset(sampleRate, kLoadBlock);
  for (int frames : kBlocksAtLoadSize) run(frames);
  // The prewarm ran once above; a second one per input would halve the
  // fuzzers' speed for no new code.
  dsp.SetPrewarmOnReset(false);
  dsp.Reset(sampleRate, kLargeBlock);
  for (int frames : kBlocksAtLargeSize) run(frames);
  if (auto* slimmable = dynamic_cast<vek::SlimmableModel*>(&dsp)) {
    slimmable->SetSlimmableSize(0.5);
    for (int frames : kBlocksAtLargeSize) run(frames);
    slimmable->SetSlimmableSize(1.0);
    run(kLargeBlock);
  }
  dsp.Reset(sampleRate, kSmallBlock);
  for (int frames : kBlocksAtSmallSize) run(frames);
  run(kSmallBlock, Samples::WithNonFinite);
}

}  // namespace

Outcome RunLoader(const uint8_t* data, size_t size, const std::filesystem::path& extension,
                  Ravlin::EModelLoadMode lstmLoadMode) {
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = kLoadBlock;
  loader.lstmLoadMode = lstmLoadMode;
  std::unique_ptr<Ravlin::NeuralModel> model;
  const bool refused = LoadRefused([&] {
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    model.reset(loader.CreateFromStream(stream, extension, true));
  });
  if (refused || !model) return Outcome::Refused;
  RunNeuralModel(*model);
  return Outcome::Ran;
}

Outcome RunLoaderAllExtensions(const uint8_t* data, size_t size) {
  Outcome outcome = Outcome::Refused;
  using Ravlin::EModelLoadMode;
  // The two Keras-style extensions take the same road; ".aidax" runs with the
  // layer library in charge of LSTM stacks, so its LSTM-first files are read too.
  const std::pair<const char*, EModelLoadMode> runs[] = {
      {".vek", EModelLoadMode::Internal}, {".json", EModelLoadMode::Internal}, {".aidax", EModelLoadMode::Lamina}};
  for (const auto& [extension, lstmLoadMode] : runs) {
    if (RunLoader(data, size, extension, lstmLoadMode) == Outcome::Ran) outcome = Outcome::Ran;
  }
  return outcome;
}

Outcome RunCore(const uint8_t* data, size_t size) {
  std::unique_ptr<vek::DSP> dsp;
  const bool refused = LoadRefused([&] {
    // Parsed as get_dsp parses a file from a path, with the depth limit.
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    const nlohmann::json file = vek::common::read_json_document(stream);
    dsp = vek::get_dsp(file);
  });
  if (refused) return Outcome::Refused;
  RunDsp(*dsp);
  return Outcome::Ran;
}

}  // namespace vek_fuzz
