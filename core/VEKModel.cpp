/*
 * Owns a mono vek::DSP built from a parsed JSON document and passes audio blocks, prewarm
 * requests, block sizes and quality factors on to it. Load comes first: until it has set
 * coreModel, Process returns without writing the output and Prewarm does nothing. Load also
 * records the factor and size that the later setters compare against, so a repeated value is not
 * passed on again.
 */
#include "core/VEKModel.h"

#include <stdexcept>
#include <string>

#include "common/LoadWork.h"
#include "core/activations.h"
#include "core/get_dsp.h"
#include "frontend/NeuralModelLoader.h"

namespace Ravlin {

VEKModel::VEKModel() { vek::activations::Activation::enable_fast_tanh(); }

void VEKModel::Load(const nlohmann::json& doc, NeuralModelLoader* settings) {
  if (!settings) throw std::invalid_argument("VEKModel::Load needs the loader's settings");
  qualityScaleFactor = settings->qualityScaleFactor;
  loader = settings;
  ReadVEKConfig(doc);

  // Lives to the end of Load, so it spans both the core build and the first Reset, made through
  // SetMaxAudioBufferSize below.
  vek::ScopedPrewarmOnResetDefault noPrewarm(false);
  coreModel = vek::get_dsp(doc, vek::DspLoadOptions{});
  // Process hands the core exactly one input and one output pointer.
  if (coreModel->in_channels != 1 || coreModel->out_channels != 1) {
    throw std::runtime_error("VEK model must have one input and one output channel; this one has " +
                             std::to_string(coreModel->in_channels) + " input and " +
                             std::to_string(coreModel->out_channels) + " output channels");
  }
  if (auto* slimmable = dynamic_cast<vek::SlimmableModel*>(coreModel.get())) {
    hasQualityScaling = true;
    slimmable->SetSlimmableSize(static_cast<double>(qualityScaleFactor));
  }
  // Each core model bounded its own prewarm; a composite adds them up.
  prewarmWork = vek::common::work_mul(coreModel->GetPrewarmSamples(), coreModel->GetWorkPerFrame());
  // On a new object lastMaxAudioBufferSize is -1, so a size such as 512 differs from it and
  // reaches Reset.
  SetMaxAudioBufferSize(settings->maxAudioBufferSize);
  coreModel->SetPrewarmOnReset(true);
}

void VEKModel::SetQualityScaleFactor(float factor) {
  // Load sets this flag only where the cast to SlimmableModel succeeded.
  if (!HasQualityScaling()) return;
  if (factor == qualityScaleFactor) return;
  qualityScaleFactor = factor;
  if (auto* slimmable = dynamic_cast<vek::SlimmableModel*>(coreModel.get())) {
    slimmable->SetSlimmableSize(static_cast<double>(factor));
  }
}

void VEKModel::SetMaxAudioBufferSize(int frames) {
  if (frames == lastMaxAudioBufferSize) return;
  if (coreModel) coreModel->Reset(coreModel->GetExpectedSampleRate(), frames);
  // Only after the core model took the size.
  lastMaxAudioBufferSize = frames;
}

void VEKModel::Process(float* input, float* output, size_t numFrames) {
  if (!coreModel) return;
  const float* in[1] = {input};
  float* out[1] = {output};
  coreModel->process(in, out, static_cast<int>(numFrames));
}

void VEKModel::Prewarm() {
  if (coreModel) coreModel->prewarm();
}

}  // namespace Ravlin
