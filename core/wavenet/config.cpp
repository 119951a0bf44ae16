// Reader of the "WaveNet" "config" object.
//
// Conventions: number keys go through the JSON library's int (or float)
// conversion, which also takes booleans; keys with a default use value(),
// which refuses a present value of the wrong type; a required key that is
// absent reads as null, so that the conversion names it.
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/JsonNumbers.h"
#include "common/ModelNesting.h"
#include "core/wavenet/model.h"

namespace vek::wavenet {

namespace {

using nlohmann::json;
using activations::ActivationConfig;
using activations::ActivationType;

const json kNull;

// Keyed read of a required member: null when absent, and the library's own
// error for a value that is not an object.
const json& required(const json& object, const char* key) {
  if (object.is_object()) {
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
  }
  if (!object.is_null()) (void)object[key];  // raises "cannot use operator[] with a string argument with ..."
  return kNull;
}

bool present(const json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

std::string layer_prefix(size_t i) { return "Layer array " + std::to_string(i) + ": "; }

// Counts are 32-bit ints by the library's conversion (fractions truncated);
// a value outside that range is refused with its key.
int to_int(const json& value, const std::string& key, const std::string& at) { return common::json_int(value, key, at); }

// A member read with a default: the library's value() for a non-object
// holder (its "cannot use value() with ..." error), the checked conversion
// for a present member.
int int_value(const json& object, const char* key, int fallback, const std::string& at) {
  if (!object.is_object()) return object.value(key, fallback);
  const auto it = object.find(key);
  return it == object.end() ? fallback : to_int(*it, key, at);
}

std::vector<int> int_list(const json& value, const std::string& key, const std::string& at) {
  if (!value.is_array()) return value.get<std::vector<int>>();  // the library's type error
  std::vector<int> out;
  out.reserve(value.size());
  for (size_t k = 0; k < value.size(); ++k) out.push_back(to_int(value[k], key + "[" + std::to_string(k) + "]", at));
  return out;
}

GatingMode gating_mode_from_name(const std::string& name) {
  if (name == "none") return GatingMode::NONE;
  if (name == "gated") return GatingMode::GATED;
  if (name == "blended") return GatingMode::BLENDED;
  throw std::runtime_error("Invalid gating_mode: " + name);
}

_FiLMParams read_film(const json& entry, const char* key, const std::string& at) {
  _FiLMParams film;
  const auto it = entry.find(key);
  if (it == entry.end() || (it->is_boolean() && !it->get<bool>())) return film;
  film.active = it->value("active", true);
  film.shift = it->value("shift", true);
  film.groups = int_value(*it, "groups", 1, at + key + ": ");
  return film;
}

LayerArrayParams read_layer_array(const json& entry, size_t i) {
  const std::string at = layer_prefix(i);

  // Channels, bottleneck, grouping and the layer 1x1, then the input and condition sizes.
  const int groups_input = int_value(entry, "groups_input", 1, at);
  const int groups_input_mixin = int_value(entry, "groups_input_mixin", 1, at);
  const int channels = to_int(required(entry, "channels"), "channels", at);
  const int bottleneck = int_value(entry, "bottleneck", channels, at);
  Layer1x1Params layer1x1;
  if (entry.contains("layer1x1")) {
    const json& l = entry["layer1x1"];
    layer1x1.active = required(l, "active").get<bool>();
    layer1x1.groups = to_int(required(l, "groups"), "groups", at + "layer1x1: ");
  }
  const int input_size = to_int(required(entry, "input_size"), "input_size", at);
  const int condition_size = to_int(required(entry, "condition_size"), "condition_size", at);

  // Head rechannel: the "head" object, or the legacy pair.
  int head_size = 0, head_kernel_size = 1;
  bool head_bias = false;
  if (present(entry, "head")) {
    const json& head = entry["head"];
    if (!head.is_object()) throw std::runtime_error(at + "'head' must be a JSON object");
    head_size = to_int(head.at("out_channels"), "out_channels", at + "head: ");
    head_kernel_size = to_int(head.at("kernel_size"), "kernel_size", at + "head: ");
    head_bias = head.at("bias").get<bool>();
    if (head_kernel_size < 1) throw std::runtime_error(at + "head.kernel_size must be >= 1");
  } else {
    if (!entry.contains("head_size"))
      throw std::runtime_error(at +
                               "expected 'head' object with out_channels, kernel_size, and bias, or legacy "
                               "'head_size' and 'head_bias'");
    head_size = to_int(entry["head_size"], "head_size", at);
    head_bias = entry.at("head_bias").get<bool>();
  }

  // One layer per dilation.
  const size_t n = required(entry, "dilations").size();

  // Kernel sizes: one for all layers or one per layer.
  const bool has_kernel_size = entry.contains("kernel_size");
  const bool has_kernel_sizes = entry.contains("kernel_sizes");
  if (has_kernel_size && has_kernel_sizes)
    throw std::runtime_error(at + "only one of kernel_size (int) or kernel_sizes (array) may be provided");
  if (!has_kernel_size && !has_kernel_sizes)
    throw std::runtime_error(at + "either kernel_size (int) or kernel_sizes (array) must be provided");
  std::vector<int> kernel_sizes;
  if (has_kernel_size) {
    kernel_sizes.assign(n, to_int(entry["kernel_size"], "kernel_size", at));
  } else {
    const json& ks = entry["kernel_sizes"];
    if (!ks.is_array()) throw std::runtime_error(at + "kernel_sizes must be an array");
    kernel_sizes = int_list(ks, "kernel_sizes", at);
    if (kernel_sizes.size() != n)
      throw std::runtime_error(at + "kernel_sizes array size (" + std::to_string(kernel_sizes.size()) +
                               ") must match dilations size (" + std::to_string(n) + ")");
  }

  // Activations: one for all layers or one per layer.
  std::vector<ActivationConfig> activation_configs;
  const json& activation = required(entry, "activation");
  if (activation.is_array()) {
    for (const json& a : activation) activation_configs.push_back(ActivationConfig::from_json(a));
    if (activation_configs.size() != n)
      throw std::runtime_error(at + "activation array size (" + std::to_string(activation_configs.size()) +
                               ") must match dilations size (" + std::to_string(n) + ")");
  } else {
    activation_configs.assign(n, ActivationConfig::from_json(activation));
  }

  // Gating modes and secondary activations.
  std::vector<GatingMode> gating_modes;
  std::vector<ActivationConfig> secondary;
  const ActivationConfig sigmoid = ActivationConfig::simple(ActivationType::Sigmoid);
  const auto mode_it = entry.find("gating_mode");
  const auto secondary_it = entry.find("secondary_activation");
  const bool has_secondary = secondary_it != entry.end();
  if (mode_it == entry.end()) {
    const bool gated = entry.value("gated", false);
    gating_modes.assign(n, gated ? GatingMode::GATED : GatingMode::NONE);
    secondary.assign(n, gated ? sigmoid : ActivationConfig());
  } else if (mode_it->is_array()) {
    for (size_t k = 0; k < mode_it->size(); ++k) {
      const GatingMode mode = gating_mode_from_name((*mode_it)[k].get<std::string>());
      gating_modes.push_back(mode);
      if (mode == GatingMode::NONE) {
        secondary.emplace_back();
      } else if (!has_secondary) {
        secondary.push_back(sigmoid);
      } else if (secondary_it->is_array()) {
        if (secondary_it->size() < k + 1)
          throw std::runtime_error(at + "secondary_activation array size must be at least " + std::to_string(k + 1));
        secondary.push_back(ActivationConfig::from_json((*secondary_it)[k]));
      } else {
        secondary.push_back(ActivationConfig::from_json(*secondary_it));
      }
    }
    if (gating_modes.size() != n)
      throw std::runtime_error(at + "gating_mode array size (" + std::to_string(gating_modes.size()) +
                               ") must match dilations size (" + std::to_string(n) + ")");
    if (has_secondary && secondary_it->is_array() && secondary_it->size() != n)
      throw std::runtime_error(at + "secondary_activation array size (" + std::to_string(secondary_it->size()) +
                               ") must match dilations size (" + std::to_string(n) + ")");
  } else {
    const GatingMode mode = gating_mode_from_name(mode_it->get<std::string>());
    gating_modes.assign(n, mode);
    if (mode == GatingMode::NONE)
      secondary.assign(n, ActivationConfig());
    else
      secondary.assign(n, has_secondary ? ActivationConfig::from_json(*secondary_it) : sigmoid);
  }

  // Head 1x1; without the key it stays inactive, sized to the channels.
  Head1x1Params head1x1;
  head1x1.out_channels = channels;
  if (entry.contains("head1x1")) {
    const json& h = entry["head1x1"];
    head1x1.active = required(h, "active").get<bool>();
    head1x1.out_channels = to_int(required(h, "out_channels"), "out_channels", at + "head1x1: ");
    head1x1.groups = to_int(required(h, "groups"), "groups", at + "head1x1: ");
  }

  // FiLM switches.
  const _FiLMParams conv_pre_film = read_film(entry, "conv_pre_film", at);
  const _FiLMParams conv_post_film = read_film(entry, "conv_post_film", at);
  const _FiLMParams input_mixin_pre_film = read_film(entry, "input_mixin_pre_film", at);
  const _FiLMParams input_mixin_post_film = read_film(entry, "input_mixin_post_film", at);
  const _FiLMParams activation_pre_film = read_film(entry, "activation_pre_film", at);
  const _FiLMParams activation_post_film = read_film(entry, "activation_post_film", at);
  const _FiLMParams layer1x1_post_film = read_film(entry, "layer1x1_post_film", at);
  const _FiLMParams head1x1_post_film = read_film(entry, "head1x1_post_film", at);
  if (layer1x1_post_film.active && !layer1x1.active)
    throw std::runtime_error(at + "layer1x1_post_film cannot be active when layer1x1.active is false");

  // The dilations themselves, then the assembled parameters.
  std::vector<int> dilations = int_list(required(entry, "dilations"), "dilations", at);
  return LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                          std::move(kernel_sizes), std::move(dilations), std::move(activation_configs),
                          std::move(gating_modes), head_bias, groups_input, groups_input_mixin, layer1x1, head1x1,
                          std::move(secondary), conv_pre_film, conv_post_film, input_mixin_pre_film,
                          input_mixin_post_film, activation_pre_film, activation_post_film, layer1x1_post_film,
                          head1x1_post_film);
}

}  // namespace

WaveNetConfig parse_config_json(const json& config, double expected_sample_rate) {
  WaveNetConfig result;

  // The conditioning model is built before anything else is read.
  if (present(config, "condition_dsp")) {
    {
      common::NestedModelScope level;
      result.condition_dsp = get_dsp(config["condition_dsp"], DspLoadOptions{});
    }
    const double nested = result.condition_dsp->GetExpectedSampleRate();
    if (nested != expected_sample_rate) {
      std::ostringstream message;
      message << "Condition DSP expected sample rate (" << nested << ") doesn't match WaveNet expected sample rate ("
              << expected_sample_rate << "!\n";
      throw std::runtime_error(message.str());
    }
  }

  // Layer arrays; the entries are taken by index, which only an array allows.
  const json& layers = required(config, "layers");
  for (size_t i = 0; i < layers.size(); ++i) result.layer_array_params.push_back(read_layer_array(layers[i], i));

  // Post-stack head switch, head scale and input channel count.
  result.with_head = present(config, "head");
  result.head_scale = common::json_float(required(config, "head_scale"), "head_scale", "WaveNet config: ");
  result.in_channels = int_value(config, "in_channels", 1, "WaveNet config: ");

  // A WaveNet without layer arrays has nothing to run.
  if (result.layer_array_params.empty()) throw std::runtime_error("WaveNet config requires at least one layer array");

  // Post-stack head.
  if (result.with_head) {
    const json& head = config["head"];
    HeadParams params;
    params.in_channels = result.layer_array_params.back().head_size;
    if (present(head, "in_channels")) {
      const int given = to_int(head["in_channels"], "in_channels", "WaveNet config: head: ");
      if (given != params.in_channels)
        throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(given) +
                                 ") must equal last layer's head_size (" + std::to_string(params.in_channels) + ")");
    }
    params.channels = to_int(head.at("channels"), "channels", "WaveNet config: head: ");
    params.out_channels = to_int(head.at("out_channels"), "out_channels", "WaveNet config: head: ");
    params.kernel_sizes = int_list(head.at("kernel_sizes"), "kernel_sizes", "WaveNet config: head: ");
    params.activation = ActivationConfig::from_json(head.at("activation"));
    if (params.kernel_sizes.empty()) throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
    result.head_params = std::move(params);
  }
  return result;
}

}  // namespace vek::wavenet
