#include "core/wavenet/slimmable.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/JsonNumbers.h"
#include "common/ModelNesting.h"
#include "core/wavenet/layout_check.h"

namespace vek::slimmable_wavenet {

using nlohmann::json;
using wavenet::GatingMode;
using wavenet::LayerArrayParams;

namespace {

// A read position in the full weight list that refuses to pass its end.
struct Cursor {
  // Held by reference, so the list must outlive the cursor.
  const std::vector<float>& list;
  size_t pos = 0;
  float next() {
    if (pos >= list.size()) throw std::runtime_error("SlimmableWavenet: the weight list ends inside a layer array");
    return list[pos++];
  }
};

// Appends the leading out_new x in_new part of one out_full x in_full
// matrix block (row by row), then the leading out_new of its out_full
// biases when it has them; the cursor ends behind the whole block.
void extract_conv1x1(Cursor& cursor, int in_full, int out_full, int in_new, int out_new, bool bias,
                     std::vector<float>& dest) {
  if (out_full <= 0) return;
  for (int o = 0; o < out_full; ++o)
    for (int j = 0; j < in_full; ++j) {
      // Read before the test, because a dropped value must still move the cursor. With in_full 3,
      // out_full 2, in_new 2 and out_new 1, six values are read and only the first two are kept.
      const float v = cursor.next();
      if (o < out_new && j < in_new) dest.push_back(v);
    }
  if (bias)
    for (int o = 0; o < out_full; ++o) {
      const float v = cursor.next();
      if (o < out_new) dest.push_back(v);
    }
}

// Refuses the layouts that the slicing cannot walk, since it reads each of these blocks as a dense
// matrix with one value per input and output pair. It runs only when a narrower model is built, so
// an array with such a layout can still run at full width.
void check_narrowable(const LayerArrayParams& p) {
  if (p.head_kernel_size != 1)
    throw std::runtime_error(
        "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
        "implemented)");
  if (p.groups_input != 1) throw std::runtime_error("SlimmableWavenet: groups_input > 1 not supported");
  if (p.groups_input_mixin != 1) throw std::runtime_error("SlimmableWavenet: groups_input_mixin > 1 not supported");
  if (p.layer1x1.active && p.layer1x1.groups != 1)
    throw std::runtime_error("SlimmableWavenet: layer1x1 groups > 1 not supported");
  if (p.head1x1.active && p.head1x1.groups != 1)
    throw std::runtime_error("SlimmableWavenet: head1x1 groups > 1 not supported");
  // A grouped FiLM convolution holds fewer values than the dense block the
  // slicing walks over, so it is refused like the other grouped ones.
  for (const wavenet::_FiLMParams* f :
       {&p.conv_pre_film, &p.conv_post_film, &p.input_mixin_pre_film, &p.input_mixin_post_film,
        &p.activation_pre_film, &p.activation_post_film, &p.layer1x1_post_film, &p.head1x1_post_film})
    if (f->active && f->groups != 1) throw std::runtime_error("SlimmableWavenet: FiLM groups > 1 not supported");
}

}  // namespace

std::unique_ptr<vek::ModelConfig> create_config(const json& config, double) {
  return std::make_unique<SlimmableWavenetConfig>(share_document_part(config));
}

std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float> weights, double expected_sample_rate) {
  const json& whole = *_config;
  const json& config = whole.is_object() && whole.contains("model") ? whole["model"] : whole;
  // The condition model that parsing builds reads from the kept file.
  SharedDocumentScope shared(&_config);
  wavenet::WaveNetConfig parsed = wavenet::parse_config_json(config, expected_sample_rate);

  // The general reader accepted "layers", so it is an array of objects.
  std::vector<std::vector<int>> allowed;
  for (const json& entry : config.at("layers")) {
    std::vector<int> list;
    const auto slimmable = entry.find("slimmable");
    if (slimmable != entry.end() && slimmable->is_object()) {
      const std::string method = slimmable->value("method", std::string());
      if (method != wavenet::SLIMMABLE_METHOD)
        throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
      const auto kwargs = slimmable->find("kwargs");
      if (kwargs != slimmable->end() && kwargs->is_object() && kwargs->contains("allowed_channels")) {
        // Walked as the JSON library walks any value: an array by its
        // entries, an object by its values, null as nothing, else one value.
        for (const json& v : kwargs->at("allowed_channels")) {
          const int width = common::json_int(v, "allowed_channels", "SlimmableWavenet: ");
          // No WaveNet has fewer than one channel; such an entry could only fail later, at a size change.
          if (width < 1)
            throw std::runtime_error("SlimmableWavenet: \"allowed_channels\" entries must be at least 1, got " +
                                     std::to_string(width));
          list.push_back(width);
        }
      } else {
        const int n = common::json_int(entry.at("channels"), "channels", "SlimmableWavenet: ");
        // One entry per channel: refused here, before the list is made, past
        // the channel limit that the full-width model would refuse anyway.
        if (n > wavenet::kMaxChannels)
          throw std::runtime_error("SlimmableWavenet: \"channels\" (" + std::to_string(n) +
                                   ") is above the limit of " + std::to_string(wavenet::kMaxChannels));
        for (int c = 1; c <= n; ++c) list.push_back(c);
      }
    }
    allowed.push_back(std::move(list));
  }

  // Present exactly when parsing built a condition model from it.
  SharedJson condition;
  if (config.is_object() && config.contains("condition_dsp") && !config["condition_dsp"].is_null())
    condition = SharedJson(_config, &config["condition_dsp"]);
  return std::make_unique<SlimmableWavenet>(std::move(parsed.layer_array_params), std::move(allowed),
                                            parsed.in_channels, parsed.head_scale, parsed.with_head,
                                            std::move(condition), std::move(weights), expected_sample_rate,
                                            std::move(parsed.condition_dsp));
}

namespace {
// Gives the base class its output channel count. It is read from the constructor's parameter,
// which still holds the arrays then, because the base is initialised before the members that the
// parameter is moved into.
int last_head_size(const std::vector<LayerArrayParams>& arrays) {
  // An empty list gets a channel count the base refuses.
  return arrays.empty() ? 0 : arrays.back().head_size;
}
}  // namespace

SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> layer_array_params,
                                   std::vector<std::vector<int>> per_array_allowed_channels, int in_channels_,
                                   float head_scale, bool with_head, SharedJson condition_dsp,
                                   std::vector<float> weights, double expected_sample_rate_,
                                   std::unique_ptr<DSP> built_condition)
    : DSP(in_channels_, last_head_size(layer_array_params), expected_sample_rate_),
      _layer_array_params(std::move(layer_array_params)),
      _per_array_allowed_channels(std::move(per_array_allowed_channels)),
      _in_channels(in_channels_),
      _head_scale(head_scale),
      _with_head(with_head),
      _condition_dsp_json(std::move(condition_dsp)),
      _weights(std::move(weights)) {
  if (_per_array_allowed_channels.size() != _layer_array_params.size())
    throw std::runtime_error("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
  bool any = false;
  for (size_t a = 0; a < _layer_array_params.size(); ++a) {
    const std::vector<int>& list = _per_array_allowed_channels[a];
    if (list.empty()) continue;
    any = true;
    for (size_t k = 1; k < list.size(); ++k)
      if (list[k] <= list[k - 1]) throw std::runtime_error("SlimmableWavenet: allowed_channels must be sorted ascending");
    if (list.back() != _layer_array_params[a].channels)
      throw std::runtime_error(
          "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
  }
  if (!any) throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
  if (_with_head) throw std::runtime_error("SlimmableWavenet: post-stack head is not supported");

  std::vector<int> full;
  for (const LayerArrayParams& p : _layer_array_params) full.push_back(p.channels);
  _rebuild_model(full, std::move(built_condition));
}

// Nothing is processed any more: both owned entries (the staged one, taken or
// not, and the active one) go here.
SlimmableWavenet::~SlimmableWavenet() {
  _pending.store(nullptr, std::memory_order_relaxed);
  _active = nullptr;
  _owned_staged.reset();
  _owned_active.reset();
}

std::unique_ptr<wavenet::WaveNet> SlimmableWavenet::_create_wavenet_for_channels(const std::vector<int>& channels,
                                                                               std::unique_ptr<DSP> condition) {
  const size_t count = _layer_array_params.size();
  if (channels.size() != count)
    throw std::runtime_error("SlimmableWavenet: expected " + std::to_string(count) + " widths, got " +
                             std::to_string(channels.size()));
  bool full = true;
  for (size_t a = 0; a < count; ++a) full = full && channels[a] == _layer_array_params[a].channels;

  std::vector<LayerArrayParams> params;
  std::vector<float> weights;
  if (full) {
    params = _layer_array_params;
    weights = _weights;
  } else {
    Cursor cursor{_weights};
    weights.reserve(_weights.size());
    for (size_t a = 0; a < count; ++a) {
      const LayerArrayParams& p = _layer_array_params[a];
      check_narrowable(p);
      const int W = p.channels, B = p.bottleneck, I = p.input_size, H = p.head_size, D = p.condition_size;
      const int O = p.head1x1.out_channels;
      const int w = channels[a];
      const int b = p.layer1x1.active ? std::max(1, (w * B) / W) : w;
      const int i = a == 0 ? I : channels[a - 1];
      const int h = a + 1 == count ? H : channels[a + 1];
      const int E = p.head1x1.active ? O : B, e = p.head1x1.active ? O : b;

      extract_conv1x1(cursor, I, W, i, w, false, weights);  // rechannel
      for (size_t l = 0; l < p.dilations.size(); ++l) {
        const bool doubled = p.gating_modes[l] != GatingMode::NONE;
        const int R = doubled ? 2 * B : B, r = doubled ? 2 * b : b;
        const int K = p.kernel_sizes[l];
        // Dilated convolution: output row, input channel, tap; then biases.
        for (int o = 0; o < R; ++o)
          for (int c = 0; c < W; ++c)
            for (int k = 0; k < K; ++k) {
              const float v = cursor.next();
              if (o < r && c < w) weights.push_back(v);
            }
        for (int o = 0; o < R; ++o) {
          const float v = cursor.next();
          if (o < r) weights.push_back(v);
        }
        extract_conv1x1(cursor, D, R, D, r, false, weights);  // input mixin
        if (p.layer1x1.active) extract_conv1x1(cursor, B, W, b, w, true, weights);
        if (p.head1x1.active) extract_conv1x1(cursor, B, O, b, O, true, weights);
        auto film = [&](const wavenet::_FiLMParams& f, int rows_full, int rows_new) {
          if (!f.active) return;
          const int s = f.shift ? 2 : 1;
          extract_conv1x1(cursor, D, s * rows_full, D, s * rows_new, true, weights);
        };
        film(p.conv_pre_film, W, w);
        film(p.conv_post_film, R, r);
        film(p.input_mixin_pre_film, D, D);
        film(p.input_mixin_post_film, R, r);
        film(p.activation_pre_film, R, r);
        film(p.activation_post_film, B, b);
        if (p.layer1x1.active) film(p.layer1x1_post_film, W, w);
        if (p.head1x1.active) film(p.head1x1_post_film, O, O);
      }
      extract_conv1x1(cursor, E, H, e, h, p.head_bias, weights);  // head rechannel

      LayerArrayParams narrowed = p;
      narrowed.input_size = i;
      narrowed.head_size = h;
      narrowed.channels = w;
      narrowed.bottleneck = b;
      params.push_back(std::move(narrowed));
    }
    weights.push_back(cursor.next());  // the output scale
  }

  if (!condition && _condition_dsp_json) {
    common::NestedModelScope nested;
    SharedDocumentScope shared(&_condition_dsp_json);
    condition = get_dsp(*_condition_dsp_json, DspLoadOptions{});
  }
  const double sample_rate = _last_sample_rate > 0 ? _last_sample_rate : expected_sample_rate;
  auto model = std::make_unique<wavenet::WaveNet>(_in_channels, params, _head_scale, _with_head, std::nullopt,
                                                  std::move(weights), std::move(condition), sample_rate);
  model->SetPrewarmOnReset(GetPrewarmOnReset());
  return model;
}

void SlimmableWavenet::_rebuild_model(const std::vector<int>& channels, std::unique_ptr<DSP> condition) {
  if (_active && channels == _active->channels) return;
  auto entry = std::make_unique<StagedSlimModel>();
  entry->model = _create_wavenet_for_channels(channels, std::move(condition));
  entry->channels = channels;
  if (_last_max_buffer_size > 0) entry->model->Reset(_last_sample_rate, _last_max_buffer_size);
  _pending.store(nullptr, std::memory_order_release);
  _owned_staged.reset();
  _owned_active = std::move(entry);
  _active = _owned_active.get();
}

// The acquire load pairs with the exchange in process. The audio thread last used the old model
// before that exchange, so once the slot reads null, the old entry can be freed by the move. A
// slot that the control side emptied itself is not mistaken for a taken one, because _owned_staged
// is then null as well.
void SlimmableWavenet::_collect_taken() {
  if (_owned_staged && _pending.load(std::memory_order_acquire) == nullptr) _owned_active = std::move(_owned_staged);
}

// Suppose 16 is active, 8 is staged and 16 is requested. If the exchange succeeds, the 8 is
// dropped and nothing is built. If the audio thread was faster, 8 is now active, the loop ends and
// a new 16 is built below. Reading the widths of a running entry is no race, since they are not
// written after staging.
void SlimmableWavenet::_stage_rebuild_model(const std::vector<int>& channels) {
  _collect_taken();
  // Back to the widths the audio thread runs: take the staged entry back
  // unrun. When the audio thread takes it first, decide again with it active.
  while (channels == _owned_active->channels) {
    if (!_owned_staged) return;
    StagedSlimModel* expected = _owned_staged.get();
    if (_pending.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel, std::memory_order_acquire)) {
      _owned_staged.reset();
      return;
    }
    _collect_taken();
  }
  if (_owned_staged && _owned_staged->channels == channels) return;  // on its way, or taken already

  // Built, reset and prewarmed here; a throw leaves everything as it was.
  auto entry = std::make_unique<StagedSlimModel>();
  entry->model = _create_wavenet_for_channels(channels);
  entry->channels = channels;
  if (_last_max_buffer_size > 0) entry->model->Reset(_last_sample_rate, _last_max_buffer_size);

  // Moving the owner below does not move the entry, so this pointer stays valid.
  StagedSlimModel* fresh = entry.get();
  if (_owned_staged) {
    StagedSlimModel* expected = _owned_staged.get();
    // One atomic step replaces the untaken entry, so the audio thread gets either the old or the
    // new one, never a freed one. The old entry is freed only after it has left the slot.
    if (_pending.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      _owned_staged = std::move(entry);  // the entry it replaced never ran
      return;
    }
    _collect_taken();  // the audio thread took it meanwhile; the slot is empty
  }
  // A plain store is enough, as only the control side fills the slot and it is empty here. Release
  // order makes the finished model visible to the exchange in process.
  _pending.store(fresh, std::memory_order_release);
  _owned_staged = std::move(entry);
}

void SlimmableWavenet::SetSlimmableSize(double size) {
  std::vector<int> channels;
  for (size_t a = 0; a < _layer_array_params.size(); ++a) {
    const std::vector<int>& list = _per_array_allowed_channels[a];
    if (list.empty()) {
      channels.push_back(_layer_array_params[a].channels);
      continue;
    }
    const double scaled = std::floor(static_cast<double>(list.size()) * size);
    int64_t k = 0;  // negative sizes and NaN pick the first entry
    if (scaled >= static_cast<double>(list.size()))
      k = static_cast<int64_t>(list.size()) - 1;
    else if (scaled > 0)
      k = static_cast<int64_t>(scaled);
    channels.push_back(list[static_cast<size_t>(k)]);
  }
  _stage_rebuild_model(channels);
}

void SlimmableWavenet::process(const float* const* input, float* const* output, int num_frames) {
  // At most one switch per block, made before any frame is computed, so a block never mixes two
  // models. The replaced entry is only left behind here; its owner frees it later.
  if (StagedSlimModel* taken = _pending.exchange(nullptr, std::memory_order_acq_rel)) _active = taken;
  _active->model->process(input, output, num_frames);
}

void SlimmableWavenet::_resize_models(int max_buffer_size, void (*resize)(DSP&, double, int),
                                      double sample_rate) {
  // Every refusal the size can meet, for both models, before either changes.
  const StagedSlimModel* waiting = staged();
  for (const StagedSlimModel* entry : {static_cast<const StagedSlimModel*>(_active), waiting}) {
    if (!entry) continue;
    if (auto* net = dynamic_cast<wavenet::WaveNet*>(entry->model.get()))
      net->check_buffer_size(max_buffer_size);
    else
      check_max_buffer_size(max_buffer_size);
  }
  const int before = _active->model->max_buffer_size;
  resize(*_active->model, sample_rate, max_buffer_size);
  if (!waiting) return;
  try {
    resize(*waiting->model, sample_rate, max_buffer_size);
  } catch (...) {
    // Out of memory for the staged model: the active one goes back to the
    // size it had (which it held before, so nothing is refused); its history
    // restarts from silence.
    try {
      _active->model->SetMaxBufferSize(before);
    } catch (...) {
    }
    throw;
  }
}

void SlimmableWavenet::Reset(double sample_rate, int max_buffer_size) {
  _resize_models(
      max_buffer_size, [](DSP& m, double rate, int size) { m.Reset(rate, size); }, sample_rate);
  _last_max_buffer_size = max_buffer_size;
  _last_sample_rate = sample_rate;
}

void SlimmableWavenet::SetMaxBufferSize(int max_buffer_size) {
  _resize_models(
      max_buffer_size, [](DSP& m, double, int size) { m.SetMaxBufferSize(size); }, 0.0);
  DSP::SetMaxBufferSize(max_buffer_size);
}

void SlimmableWavenet::prewarm() {
  _active->model->prewarm();
  if (const StagedSlimModel* waiting = staged()) waiting->model->prewarm();
}

void SlimmableWavenet::RestartNonFiniteState() {
  _active->model->RestartNonFiniteState();
  if (const StagedSlimModel* waiting = staged()) waiting->model->RestartNonFiniteState();
}

void SlimmableWavenet::SetPrewarmOnReset(bool value) {
  DSP::SetPrewarmOnReset(value);
  _active->model->SetPrewarmOnReset(value);
  if (const StagedSlimModel* waiting = staged()) waiting->model->SetPrewarmOnReset(value);
}

}  // namespace vek::slimmable_wavenet
