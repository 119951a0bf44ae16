// The core's "SlimmableContainer" architecture: several complete core models
// of increasing size, one of which runs at a time; a quality value in 0..1
// picks it.
//
// "config": {"submodels": [{"max_value": <number>, "model": <core model file>}, ...]}
// in ascending order of "max_value"; the last one must be at least 1.0. Each
// "model" is loaded on its own through vek::get_dsp (its own version rules,
// sample rate and metadata). The container's own "weights" are not used.
//
// Threads: the audio thread calls process (and prewarm, GetPrewarmSamples),
// which read the active index without locking; a control thread calls
// SetSlimmableSize and Reset, which a mutex serialises. A newly chosen
// sub-model is reset (and prewarmed when its flag says so) on the control
// thread before its index is published, and only once the audio thread is no
// longer inside it: each block announces the sub-model it runs, and the
// control thread waits (boundedly) for a block still inside the target to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dsp.h"
#include "core/get_dsp.h"

namespace vek::container {

struct Submodel {
  double max_value;
  std::unique_ptr<DSP> model;
};

class ContainerConfig : public ModelConfig {
public:
  explicit ContainerConfig(nlohmann::json config_) : config(std::move(config_)) {}
  // Reads `borrowed` in place instead of a copy; it must outlive create.
  explicit ContainerConfig(const nlohmann::json* borrowed) : _borrowed(borrowed) {}
  // Dismantles the copy (common/JsonDocument.h): destroying it allocates nothing.
  ~ContainerConfig() override;
  // Loads every sub-model in order, then builds the container. The weights
  // are not used. Loading thread; allocates, raises the sub-models' errors.
  std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;

  nlohmann::json config;

private:
  const nlohmann::json* _borrowed = nullptr;
};

// A ContainerConfig holding a copy of the configuration; nothing is checked
// yet. (The builder registers one that reads its configuration in place.)
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sample_rate);

class ContainerModel : public DSP, public SlimmableModel {
public:
  // One input and one output channel, whatever the sub-models have; the
  // sub-models must be mono in and mono out themselves, because the caller
  // hands on exactly one pointer each way. Throws std::runtime_error for an
  // empty list, max_values that do not rise strictly, a last max_value below
  // 1.0, a sub-model whose expected sample rate differs from a given one, or
  // a sub-model that is not mono. The largest sub-model starts active.
  ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate);
  // Deletes the sub-models in list order.
  ~ContainerModel() override;

  // The active sub-model's prewarm. Not for the audio path (it allocates).
  void prewarm() override;
  // Hands the block to the active sub-model. Audio thread; no lock, no allocation.
  void process(const float* const* input, float* const* output, int num_frames) override;
  int GetPrewarmSamples() override;
  // The largest of the sub-models' (any of them may become active).
  int64_t GetWorkPerFrame() override;
  // Records the rate and size, then resets the active sub-model (which
  // prewarms when its own flag is set). Control thread; takes the mutex.
  void Reset(double sample_rate, int max_buffer_size) override;
  // Sets the flag here and on every sub-model.
  void SetPrewarmOnReset(bool prewarm_on_reset) override;
  // The active sub-model's (the others restart theirs when they are reset on
  // becoming active). Not for the audio path; must not overlap process.
  void RestartNonFiniteState() override;
  // Stores the size and sizes every sub-model for it, so that a container
  // nested in another model (sized only through this call, as a WaveNet sizes
  // its condition model) runs as it does at the top level. Not for the audio
  // path (allocates); must not overlap process.
  void SetMaxBufferSize(int max_buffer_size) override;
  // The first sub-model whose max_value is above size (the last one when
  // none is, or for NaN); a new choice is reset first, with the last reset's
  // rate (else the expected rate) and the container's block size, then
  // published. Control thread; takes the mutex; may allocate and prewarm.
  // When a block of the audio thread is still inside the new choice, waits
  // for it to end; after kLeaveTimeout it throws std::runtime_error and
  // changes nothing.
  void SetSlimmableSize(double size) override;

  size_t active_index() const { return static_cast<size_t>(_active_index.load()); }
  const std::vector<Submodel>& submodels() const { return _submodels; }

  static constexpr std::chrono::milliseconds kLeaveTimeout{1000};

private:
  static constexpr uint64_t kNotRunning = UINT64_MAX;
  // Audio thread: announces and returns the sub-model a block runs, and
  // withdraws the announcement when the block is done.
  uint64_t _enter();
  void _leave();
  // Control thread: returns once no block is inside sub-model `index`.
  void _wait_until_left(uint64_t index);

  std::vector<Submodel> _submodels;
  std::atomic<uint64_t> _active_index{0};
  std::atomic<uint64_t> _running{kNotRunning};  // the sub-model a block is inside, or kNotRunning
  std::mutex _mutex;
};

}  // namespace vek::container
