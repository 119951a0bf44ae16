// The slimmable WaveNet: a WaveNet whose channel counts can be lowered while
// it runs. It keeps the full-width parameters and the file's full weight
// list, and runs a general WaveNet built for one width per layer array; a
// narrower model's weights are cut out of the full list (leading rows and
// columns of every block).
//
// Threads: SetSlimmableSize runs on one control thread and may overlap
// process on the audio thread. It builds, resets and prewarms the new model
// itself and stages it in an atomic shared pointer; process takes it at the
// start of its next block. Reset, prewarm, SetPrewarmOnReset and destruction
// must overlap neither process nor a size change.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dsp.h"
#include "core/get_dsp.h"
#include "core/wavenet/model.h"

namespace vek::slimmable_wavenet {

// A configuration holding a copy of the "config" value; checks nothing.
std::unique_ptr<vek::ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

class SlimmableWavenetConfig : public vek::ModelConfig {
public:
  explicit SlimmableWavenetConfig(nlohmann::json config) : _config(std::move(config)) {}
  // Parses the configuration (the general reader's checks), reads each
  // array's "slimmable" object and builds the model at full width.
  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

  nlohmann::json _config;
};

class SlimmableWavenet : public DSP, public SlimmableModel {
public:
  // A complete model of the widths it was built for, on its way to the
  // audio thread.
  struct StagedSlimModel {
    std::shared_ptr<DSP> model;
    std::vector<int> channels;
  };

  // Throws std::runtime_error for allowed lists that do not fit the arrays,
  // a post-stack head, and the errors of the full-width WaveNet.
  SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_array_params,
                   std::vector<std::vector<int>> per_array_allowed_channels, int in_channels, float head_scale,
                   bool with_head, nlohmann::json condition_dsp, std::vector<float> weights,
                   double expected_sample_rate);
  ~SlimmableWavenet() override;

  void prewarm() override;
  // Takes a staged model, then runs the active one. Allocates nothing of
  // its own; a switch frees the replaced model here.
  void process(const float* const* input, float* const* output, int num_frames) override;
  int GetPrewarmSamples() override { return 0; }
  void Reset(double sample_rate, int max_buffer_size) override;
  // Stores the size and sizes the active and the staged model for it, so that
  // a slimmable WaveNet nested in another model (sized only through this call,
  // as a WaveNet sizes its condition model) runs instead of staying silent.
  // Allocates; the same calling rules as Reset.
  void SetMaxBufferSize(int max_buffer_size) override;
  void SetPrewarmOnReset(bool prewarm_on_reset) override;
  // size in 0..1 picks one entry of each array's allowed list (negative
  // sizes pick the first, 1 and above the last). Builds on the calling
  // thread; throws when the widths cannot be built, leaving everything as it was.
  void SetSlimmableSize(double size) override;

  // A WaveNet for one width per layer array; never empty (throws instead).
  std::unique_ptr<wavenet::WaveNet> _create_wavenet_for_channels(const std::vector<int>& channels);
  // Makes a model of these widths active at once (construction only).
  void _rebuild_model(const std::vector<int>& channels);
  // Builds and stages a model unless the active or the staged one has these widths.
  void _stage_rebuild_model(const std::vector<int>& channels);

  std::vector<wavenet::LayerArrayParams> _layer_array_params;
  std::vector<std::vector<int>> _per_array_allowed_channels;
  int _in_channels;
  float _head_scale;
  bool _with_head;
  nlohmann::json _condition_dsp_json;
  std::vector<float> _weights;
  std::shared_ptr<DSP> _model;
  std::atomic<std::shared_ptr<StagedSlimModel>> _pending;
  std::vector<int> _current_channels;  // widths of _model; changed by process
  int _last_max_buffer_size = 0;
  double _last_sample_rate = 0.0;

private:
  std::shared_ptr<StagedSlimModel> _pending_load_acquire() const { return _pending.load(std::memory_order_acquire); }
  std::shared_ptr<StagedSlimModel> _pending_exchange_take_acq_rel() {
    return _pending.exchange(nullptr, std::memory_order_acq_rel);
  }
  void _pending_clear_release() { _pending.store(nullptr, std::memory_order_release); }
  void _pending_store_release(std::shared_ptr<StagedSlimModel> entry) {
    _pending.store(std::move(entry), std::memory_order_release);
  }

  // The control thread's own record, so that it never reads the fields the
  // audio thread replaces: the widths the active model will have once the
  // staged entry (if any) is taken, and the widths that were active when
  // that entry was staged.
  std::vector<int> _requested_channels;
  std::vector<int> _active_when_staged;
};

}  // namespace vek::slimmable_wavenet
