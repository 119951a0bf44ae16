// The slimmable WaveNet: a WaveNet whose channel counts can be lowered while
// it runs. It keeps the full-width parameters and the file's full weight
// list, and runs a general WaveNet built for one width per layer array; a
// narrower model's weights are cut out of the full list (leading rows and
// columns of every block).
//
// Threads: SetSlimmableSize runs on one control thread and may overlap
// process on the audio thread. It builds, resets and prewarms the new model
// itself and stages it in a lock-free atomic pointer; process takes it at the
// start of its next block with one exchange. Every model is owned by the
// control side: the model that a hand-over replaces is freed by the next size
// change (or by the destructor), never inside process. Reset, prewarm,
// SetPrewarmOnReset and destruction must overlap neither process nor a size
// change.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dsp.h"
#include "core/get_dsp.h"
#include "core/shared_document.h"
#include "core/wavenet/model.h"

namespace vek::slimmable_wavenet {

// A configuration holding the "config" value (shared, see
// core/shared_document.h); checks nothing.
std::unique_ptr<vek::ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

class SlimmableWavenetConfig : public vek::ModelConfig {
public:
  explicit SlimmableWavenetConfig(SharedJson config) : _config(std::move(config)) {}
  // Parses the configuration (the general reader's checks, which build the
  // condition model), reads each array's "slimmable" object and builds the
  // model at full width around that condition model.
  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

  SharedJson _config;
};

class SlimmableWavenet : public DSP, public SlimmableModel {
public:
  // A complete model of the widths it was built for. The control side owns
  // every entry; the audio thread only ever holds a plain pointer to one.
  struct StagedSlimModel {
    std::unique_ptr<DSP> model;
    std::vector<int> channels;
  };

  // Throws std::runtime_error for allowed lists that do not fit the arrays,
  // a post-stack head, and the errors of the full-width WaveNet. The
  // condition model's file (null for none) is kept for the builds of other
  // widths; the full-width model takes `built_condition` when one is given
  // (the model that file describes), so loading builds it once.
  SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_array_params,
                   std::vector<std::vector<int>> per_array_allowed_channels, int in_channels, float head_scale,
                   bool with_head, SharedJson condition_dsp, std::vector<float> weights,
                   double expected_sample_rate, std::unique_ptr<DSP> built_condition = nullptr);
  ~SlimmableWavenet() override;

  void prewarm() override;
  // Takes a staged model, then runs the active one. Audio thread; allocates
  // and frees nothing of its own, takes no lock.
  void process(const float* const* input, float* const* output, int num_frames) override;
  int GetPrewarmSamples() override { return 0; }
  // The active model's (the full width until a size is set).
  int64_t GetWorkPerFrame() override { return _active->model->GetWorkPerFrame(); }
  void Reset(double sample_rate, int max_buffer_size) override;
  // Stores the size and sizes the active and the staged model for it, so that
  // a slimmable WaveNet nested in another model (sized only through this call,
  // as a WaveNet sizes its condition model) runs instead of staying silent.
  // Allocates; the same calling rules as Reset.
  void SetMaxBufferSize(int max_buffer_size) override;
  void SetPrewarmOnReset(bool prewarm_on_reset) override;
  // The active and the staged model's (their condition models'); the same
  // calling rules as Reset.
  void RestartNonFiniteState() override;
  // size in 0..1 picks one entry of each array's allowed list (negative
  // sizes pick the first, 1 and above the last). Builds on the calling
  // thread; throws when the widths cannot be built, leaving everything as it was.
  void SetSlimmableSize(double size) override;

  // A WaveNet for one width per layer array; never empty (throws instead).
  // Its condition model is `condition` when given, else a new one built from
  // the kept file.
  std::unique_ptr<wavenet::WaveNet> _create_wavenet_for_channels(const std::vector<int>& channels,
                                                                 std::unique_ptr<DSP> condition = nullptr);
  // Makes a model of these widths active at once (construction only).
  void _rebuild_model(const std::vector<int>& channels, std::unique_ptr<DSP> condition = nullptr);
  // Builds and stages a model unless the active or the staged one has these
  // widths; a request for the active widths drops a staged model. Control thread.
  void _stage_rebuild_model(const std::vector<int>& channels);

  // The model the audio thread runs and its widths. Audio thread, or while
  // nothing is processed.
  DSP* active_model() const { return _active->model.get(); }
  const std::vector<int>& current_channels() const { return _active->channels; }
  // The entry waiting for the audio thread, or null.
  const StagedSlimModel* staged() const { return _pending.load(std::memory_order_acquire); }

  std::vector<wavenet::LayerArrayParams> _layer_array_params;
  std::vector<std::vector<int>> _per_array_allowed_channels;
  int _in_channels;
  float _head_scale;
  bool _with_head;
  SharedJson _condition_dsp_json;  // null for none
  std::vector<float> _weights;
  int _last_max_buffer_size = 0;
  double _last_sample_rate = 0.0;

private:
  // Sizes the active model, then the staged one, through `resize`; either
  // both take the size or neither keeps it (a refusal is found before either
  // changes).
  void _resize_models(int max_buffer_size, void (*resize)(DSP&, double, int), double sample_rate);
  // Control side: when the staged entry has left the slot, the audio thread
  // has taken it (only the audio thread empties the slot without the control
  // side knowing), so it becomes the active entry and the one it replaced is
  // freed here.
  void _collect_taken();

  // The hand-over slot, single producer (control) and single consumer (audio):
  // the control side stores a finished entry with release order, or takes
  // back an untaken one by compare-and-exchange; the audio thread empties it
  // with an acquire-release exchange at the start of every block.
  std::atomic<StagedSlimModel*> _pending{nullptr};
  static_assert(std::atomic<StagedSlimModel*>::is_always_lock_free);
  // The entry the audio thread runs; changed only by process after construction.
  StagedSlimModel* _active = nullptr;
  // Owners, touched only by the control side: the entry the audio thread runs
  // (or ran until it took the staged one), and the entry last put in the slot
  // (possibly taken already).
  std::unique_ptr<StagedSlimModel> _owned_active;
  std::unique_ptr<StagedSlimModel> _owned_staged;
};

}  // namespace vek::slimmable_wavenet
