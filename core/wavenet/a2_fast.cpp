#include "core/wavenet/a2_fast.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Simd.h"

#include "common/JsonNumbers.h"
#include "common/KernelIsa.h"
#include "common/LoadWork.h"
#include "core/dsp.h"
#include "core/wavenet/a2_fast_kernels.h"

namespace vek::wavenet::a2_fast {

namespace detail {

const KernelTable& kernel_table() { return Ravlin::kernels::PickedTable<KernelTable>(); }

}  // namespace detail

namespace {

using json = nlohmann::json;

constexpr int kLayers = 23;
constexpr int kHeadTaps = 16;
constexpr int kHeadLookback = kHeadTaps - 1;
// The largest maximum block the model can be sized for, the core's cap; a
// longer block runs in pieces of the size. The rings then have at most 2^17
// slots.
constexpr int kMaxBlockSize = kMaxBufferFrames;

// Every weight and block array starts on a cache-line boundary (the
// allocator below for the buffers, alignas for the arrays inside the model),
// so that a packet load a whole number of packets into an array never
// straddles two cache lines. At the heap's own 16-byte alignment the number
// of split loads depended on where each array landed, and the same model ran
// up to a fifth slower on some placements than on others. The boundary is
// fixed, not the widest packet of the unit's own target: in a portable build
// this unit is baseline code, and the loops run in a copy with wider packets.
constexpr size_t kBufferAlign = 64;

template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kBufferAlign))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, std::align_val_t(kBufferAlign)); }
  template <typename U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};
using FloatBuffer = std::vector<float, CacheLineAllocator<float>>;

// --- shape test helpers ------------------------------------------------------------

// An integer member read with a default, converted as the JSON library
// converts to an integer (a float truncated toward zero, a boolean as 0 or 1)
// but without wrapping: a value outside the 64-bit range saturates and so
// matches nothing.
// Raises the library's type errors (a non-object holder, a string, null).
int64_t int_member(const json& object, const char* key, int fallback) {
  if (!object.is_object()) return object.value(key, fallback);  // "cannot use value() with ..."
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  return common::json_integer_saturated(*it);  // a huge value matches nothing
}

bool bool_member(const json& object, const char* key, bool fallback) { return object.value(key, fallback); }

// Absent or null.
bool absent(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Present, an array of exactly 23 JSON integers equal to the table.
bool int_array_is(const json& object, const char* key, const std::array<int32_t, kLayers>& table) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->size() != kLayers) return false;
  for (int i = 0; i < kLayers; ++i) {
    const json& entry = (*it)[static_cast<size_t>(i)];
    if (!entry.is_number_integer()) return false;
    const bool equal = entry.is_number_unsigned() ? entry.get<uint64_t>() == static_cast<uint64_t>(table[i])
                                                  : entry.get<int64_t>() == table[i];
    if (!equal) return false;
  }
  return true;
}

// Every one of 23 entries is LeakyReLU with a slope of 0.01 (within 1e-7 in
// single precision; a missing slope reads 0 and fails).
bool activations_are_leaky_relu(const json& layer) {
  const auto it = layer.find("activation");
  if (it == layer.end() || !it->is_array() || it->size() != kLayers) return false;
  for (const json& entry : *it) {
    if (!entry.is_object()) return false;
    if (entry.value("type", std::string()) != "LeakyReLU") return false;
    const auto slope_it = entry.find("negative_slope");
    const double slope = slope_it == entry.end() ? 0.0 : slope_it->get<double>();
    if (!(std::fabs(slope) <= double(FLT_MAX))) return false;  // also NaN
    if (!(std::fabs(static_cast<float>(slope) - 0.01f) <= 1e-7f)) return false;
  }
  return true;
}

// Absent or null, or an array of 23 entries that all pass `entry_ok`.
template <typename EntryOk>
bool absent_or_23(const json& layer, const char* key, EntryOk entry_ok) {
  const auto it = layer.find(key);
  if (it == layer.end() || it->is_null()) return true;
  if (!it->is_array() || it->size() != kLayers) return false;
  return std::all_of(it->begin(), it->end(), entry_ok);
}

// Absent, null, false, or an object whose "active" (default false) is false.
bool film_inactive(const json& layer, const char* key) {
  const auto it = layer.find(key);
  if (it == layer.end() || it->is_null()) return true;
  if (it->is_boolean()) return !it->get<bool>();
  if (it->is_object()) return !bool_member(*it, "active", false);
  return false;
}

// --- model ---------------------------------------------------------------------------

template <int CH>
class A2FastModel final : public DSP {
public:
  explicit A2FastModel(double expected_sample_rate_)
      : DSP(1, 1, expected_sample_rate_), kernels(detail::kernel_table()) {
    int lookbacks = 0;
    for (int i = 0; i < kLayers; ++i) {
      Layer& layer = layers[i];
      layer.kernel_size = kKernelSizes[i];
      layer.dilation = kDilations[i];
      layer.lookback = layer.dilation * (layer.kernel_size - 1);
      layer.conv_weights.assign(static_cast<size_t>(layer.kernel_size) * CH * CH, 0.0f);
      lookbacks += layer.lookback;
    }
    prewarm_samples = lookbacks + kHeadLookback;  // 6346
  }

  // Front to back through one reader; the list must be used up exactly.
  void _load_weights(std::vector<float>& weights) {
    size_t pos = 0;
    auto next = [&]() -> float {
      if (pos >= weights.size()) throw std::runtime_error("A2FastModel: weight stream exhausted");
      return weights[pos++];
    };
    for (int c = 0; c < CH; ++c) rechannel[c] = next();
    for (Layer& layer : layers) {
      const int K = layer.kernel_size;
      for (int o = 0; o < CH; ++o)
        for (int i = 0; i < CH; ++i)
          for (int k = 0; k < K; ++k) layer.conv_weights[static_cast<size_t>(k) * CH * CH + i * CH + o] = next();
      for (int o = 0; o < CH; ++o) layer.conv_bias[o] = next();
      for (int o = 0; o < CH; ++o) layer.input_mixin[o] = next();
      for (int o = 0; o < CH; ++o)
        for (int i = 0; i < CH; ++i) layer.layer1x1_weights[i * CH + o] = next();
      for (int o = 0; o < CH; ++o) layer.layer1x1_bias[o] = next();
    }
    for (int c = 0; c < CH; ++c)
      for (int t = 0; t < kHeadTaps; ++t) head_weights[t * CH + c] = next();
    head_bias = next();
    head_scale = next();
    if constexpr (CH == 3) _flatten3();
    if (pos != weights.size()) {
      throw std::runtime_error("A2FastModel: weight stream has " + std::to_string((weights.size() - pos) * 4) +
                               " trailing bytes");
    }
  }

  int GetPrewarmSamples() override { return prewarm_samples; }
  // Every weight once a frame and each layer's fixed cost, for a WaveNet that
  // runs this model as its condition model (common/LoadWork.h).
  int64_t GetWorkPerFrame() override { return 179 * CH * CH + 86 * CH + 2 + kLayers * common::kLayerWork; }

  // Sizes every ring and scratch array for blocks of up to M frames and
  // clears all history, also when M is unchanged. Allocates. Takes effect
  // completely or not at all: M is checked before anything is stored, the
  // new arrays are built aside and swapped in only once all of them (and the
  // base's) exist, so a refused size or a failed allocation leaves the model
  // as it was, its size and history included.
  void SetMaxBufferSize(int M) override {
    check_max_buffer_size(M);
    std::array<int, kLayers> rings{};
    for (int i = 0; i < kLayers; ++i) rings[i] = ring_size_for(M, layers[i].lookback);
    const int head_ring = ring_size_for(M, kHeadLookback);

    // Block arrays and rings end in kTailFloats of slack (a2_fast_kernels.h).
    const size_t block = static_cast<size_t>(M) * CH + detail::kTailFloats;
    FloatBuffer new_residual(block, 0.0f), new_head_sum(block, 0.0f);
    FloatBuffer new_condition(static_cast<size_t>(M), 0.0f);
    FloatBuffer new_condition3(CH == 3 ? 3 * static_cast<size_t>(M) + detail::kTailFloats : 0, 0.0f);
    FloatBuffer new_output(static_cast<size_t>(M), 0.0f);
    std::array<FloatBuffer, kLayers> histories;
    for (int i = 0; i < kLayers; ++i) {
      histories[i].assign((1 + static_cast<size_t>(rings[i]) + static_cast<size_t>(M)) * CH + detail::kTailFloats,
                          0.0f);
    }
    FloatBuffer new_head_history((static_cast<size_t>(head_ring) + static_cast<size_t>(M)) * CH + detail::kTailFloats,
                                 0.0f);
    // The base's prewarm silence for M, built aside as well.
    StagedBufferSize base = _stage_buffer_size(M);

    // Nothing below allocates or throws.
    _commit_buffer_size(base);
    residual.swap(new_residual);
    head_sum.swap(new_head_sum);
    condition.swap(new_condition);
    condition3.swap(new_condition3);
    output.swap(new_output);
    for (int i = 0; i < kLayers; ++i) {
      Layer& layer = layers[i];
      layer.history.swap(histories[i]);
      layer.ring_size = rings[i];
      layer.ring_mask = rings[i] - 1;
      layer.write_pos = layer.lookback;
    }
    head_history.swap(new_head_history);
    head_ring_size = head_ring;
    head_ring_mask = head_ring - 1;
    head_write_pos = kHeadLookback;
  }

  // Mono. Allocates nothing once the model is sized: a block longer than
  // max_buffer_size runs in pieces of that size, with the same samples as in
  // one piece. A model never sized first sizes itself to the block (at most
  // kMaxBlockSize frames), allocating.
  void process(const float* const* input, float* const* output_channels, int n) override {
    if (n <= 0) return;
    if (max_buffer_size <= 0) SetMaxBufferSize(std::min(n, kMaxBlockSize));
    const int M = max_buffer_size;
    // Each piece copies its input before it writes its output, so input and
    // output may be the same array.
    for (int done = 0; done < n; done += M) _process_block(input[0] + done, output_channels[0] + done, std::min(M, n - done));
  }

private:
  struct Layer {
    int32_t kernel_size = 0;
    int32_t dilation = 0;
    int32_t lookback = 0;
    FloatBuffer conv_weights;  // K taps of ch x ch, column-major: [k*ch*ch + i*ch + o]; tap 0 oldest
    alignas(kBufferAlign) std::array<float, CH> conv_bias{};
    alignas(kBufferAlign) std::array<float, CH> input_mixin{};
    alignas(kBufferAlign) std::array<float, CH * CH> layer1x1_weights{};  // column-major: [i*ch + o]
    alignas(kBufferAlign) std::array<float, CH> layer1x1_bias{};
    // One guard frame, then (ring_size + M) frames of ch floats, frame-major
    // ([slot*ch + c] from ring()), then the kernels' slack; slots ring_size..
    // mirror slots 0..M-1, so any run of at most M frames reads in one piece.
    // The guard lets the 3-channel step read two floats before slot 0, which
    // it masks off.
    FloatBuffer history;
    float* ring() { return history.data() + CH; }
    // The 3-channel step's weights as lane patterns over frame-major packets
    // of the kernel table's width (see _flatten3): conv [k][p][s], 1x1
    // [p][s], bias, mixin, 1x1 bias [p].
    FloatBuffer flat_conv, flat_1x1, flat_bias, flat_mixin, flat_b1;
    int32_t ring_size = 0;  // power of two >= M + lookback
    int32_t ring_mask = 0;
    int32_t write_pos = 0;  // slot of the next frame
  };

  static constexpr int kIndex = CH == 3 ? 0 : 1;  // the kernel tables' column

  static int ring_size_for(int M, int lookback) {
    const int64_t needed = int64_t(M) + lookback;
    int64_t size = 1;
    while (size < needed) size <<= 1;
    return static_cast<int>(size);
  }

  // Writes n frames at write_pos (wrapping), refreshes the mirror of the
  // written slots below M and advances write_pos.
  static void ring_write(float* history, int ring_size, int ring_mask, int32_t& write_pos, int M, const float* frames,
                         int n) {
    const int p = write_pos;
    const int f = std::min(ring_size - p, n);
    std::copy_n(frames, static_cast<size_t>(f) * CH, history + static_cast<size_t>(p) * CH);
    if (f < n) std::copy_n(frames + static_cast<size_t>(f) * CH, static_cast<size_t>(n - f) * CH, history);
    if (p < M) {
      const int end = std::min(p + f, M);
      std::copy(history + static_cast<size_t>(p) * CH, history + static_cast<size_t>(end) * CH,
                history + (static_cast<size_t>(ring_size) + p) * CH);
    }
    if (f < n) std::copy_n(history, static_cast<size_t>(n - f) * CH, history + static_cast<size_t>(ring_size) * CH);
    write_pos = (p + n) & ring_mask;
  }

  // One block of 1 <= n <= max_buffer_size frames.
  void _process_block(const float* in, float* out, int n) {
    const int M = max_buffer_size;
    // The input is copied first, so input and output may be the same array.
    kernels.input[kIndex]({in, rechannel.data(), condition.data(), CH == 3 ? condition3.data() : nullptr,
                           residual.data(), head_sum.data(), n});
    for (Layer& layer : layers) {
      ring_write(layer.ring(), layer.ring_size, layer.ring_mask, layer.write_pos, M, residual.data(), n);
      if (layer.kernel_size == 6)
        _layer_forward_k<6>(layer, condition.data(), n);
      else
        _layer_forward_k<15>(layer, condition.data(), n);
    }

    ring_write(head_history.data(), head_ring_size, head_ring_mask, head_write_pos, M, head_sum.data(), n);
    // Tap t reads the head input 15 - t frames before frame i: one run per
    // tap, starting at s_t (the run may reach into the mirror).
    std::array<const float*, kHeadTaps> runs;
    for (int t = 0; t < kHeadTaps; ++t) {
      const int s = (head_write_pos - n - kHeadLookback + t) & head_ring_mask;
      runs[t] = head_history.data() + static_cast<size_t>(s) * CH;
    }
    kernels.head[kIndex]({runs.data(), head_weights.data(), head_bias, head_scale, output.data(), n});
    std::copy_n(output.data(), n, out);
  }

  // One layer over the current block, reading its input from the ring just
  // written: convolution plus mixin, LeakyReLU, into the head sum, and the
  // 1x1 back into the residual (the kernel table's layer step).
  template <int K>
  void _layer_forward_k(Layer& layer, const float* cond, int n) {
    const int q = layer.write_pos;
    std::array<const float*, K> runs;
    for (int k = 0; k < K; ++k) {
      const int s = (q - n - (K - 1 - k) * layer.dilation) & layer.ring_mask;
      runs[k] = layer.ring() + static_cast<size_t>(s) * CH;
    }
    kernels.layer[kIndex]({runs.data(), K, layer.conv_weights.data(), layer.conv_bias.data(),
                           layer.input_mixin.data(), layer.layer1x1_weights.data(), layer.layer1x1_bias.data(),
                           layer.flat_conv.data(), layer.flat_1x1.data(), layer.flat_bias.data(),
                           layer.flat_mixin.data(), layer.flat_b1.data(), shift_masks.data(), cond,
                           CH == 3 ? condition3.data() : nullptr, head_sum.data(), residual.data(), n});
  }

  // Lays the 3-channel weights out as the lane patterns of the kernels'
  // 3-channel step for packets of PS = kernels.lanes floats: lane l of packet
  // p holds output channel o = (p * PS + l) mod 3; shift s takes input channel
  // j = o + s - 2, and where that is no channel the mask and the weight are 0.
  void _flatten3() {
    const int PS = kernels.lanes;
    const float ones = std::bit_cast<float>(~uint32_t(0));
    shift_masks.assign(15 * static_cast<size_t>(PS), 0.0f);
    for (int p = 0; p < 3; ++p)
      for (int sh = 0; sh < 5; ++sh)
        for (int l = 0; l < PS; ++l) {
          const int o = (p * PS + l) % 3, j = o + sh - 2;
          if (j >= 0 && j < 3) shift_masks[static_cast<size_t>((p * 5 + sh) * PS + l)] = ones;
        }
    for (Layer& layer : layers) {
      const int K = layer.kernel_size;
      layer.flat_conv.assign(static_cast<size_t>(K) * 15 * PS, 0.0f);
      layer.flat_1x1.assign(15 * static_cast<size_t>(PS), 0.0f);
      layer.flat_bias.assign(3 * static_cast<size_t>(PS), 0.0f);
      layer.flat_mixin.assign(3 * static_cast<size_t>(PS), 0.0f);
      layer.flat_b1.assign(3 * static_cast<size_t>(PS), 0.0f);
      for (int p = 0; p < 3; ++p)
        for (int l = 0; l < PS; ++l) {
          const int o = (p * PS + l) % 3;
          const size_t at = static_cast<size_t>(p * PS + l);
          layer.flat_bias[at] = layer.conv_bias[o];
          layer.flat_mixin[at] = layer.input_mixin[o];
          layer.flat_b1[at] = layer.layer1x1_bias[o];
          for (int sh = 0; sh < 5; ++sh) {
            const int j = o + sh - 2;
            if (j < 0 || j >= 3) continue;
            layer.flat_1x1[static_cast<size_t>((p * 5 + sh) * PS + l)] = layer.layer1x1_weights[j * CH + o];
            for (int k = 0; k < K; ++k)
              layer.flat_conv[(static_cast<size_t>(k) * 15 + p * 5 + sh) * PS + l] =
                  layer.conv_weights[static_cast<size_t>(k) * CH * CH + j * CH + o];
          }
        }
    }
  }

  // The copy of the loops this model runs, picked when it was built.
  const detail::KernelTable& kernels;
  std::array<Layer, kLayers> layers;
  alignas(kBufferAlign) std::array<float, CH> rechannel{};
  // Tap-major: [t*ch + c]; tap 0 is 15 frames back.
  alignas(kBufferAlign) std::array<float, kHeadTaps * CH> head_weights{};
  float head_bias = 0.0f;
  float head_scale = 1.0f;
  FloatBuffer head_history;
  int32_t head_ring_size = 0;
  int32_t head_ring_mask = 0;
  int32_t head_write_pos = 0;
  // ch x M, frame-major (column by column), then the kernels' slack.
  FloatBuffer residual;
  FloatBuffer head_sum;
  FloatBuffer condition;    // M
  FloatBuffer condition3;   // 3 x M, each sample three times (3 channels only), then slack
  FloatBuffer shift_masks;  // [p][s] lane masks of the 3-channel step
  FloatBuffer output;       // M
  int32_t prewarm_samples = 0;
};

class A2FastConfig : public ModelConfig {
public:
  explicit A2FastConfig(int channels_) : channels(channels_) {}

  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override {
    if (channels == 3) return build<3>(weights, expected_sample_rate);
    return build<8>(weights, expected_sample_rate);
  }

  int32_t channels;

private:
  template <int CH>
  static std::unique_ptr<DSP> build(std::vector<float>& weights, double expected_sample_rate) {
    auto model = std::make_unique<A2FastModel<CH>>(expected_sample_rate);
    model->_load_weights(weights);
    return model;
  }
};

}  // namespace

bool is_a2_shape(const json& config, int* channels) {
  if (!config.is_object()) return false;
  const auto layers_it = config.find("layers");
  if (layers_it == config.end() || !layers_it->is_array() || layers_it->size() != 1) return false;
  if (!absent(config, "head")) return false;
  const auto scale_it = config.find("head_scale");
  if (scale_it == config.end() || !scale_it->is_number()) return false;
  if (int_member(config, "in_channels", 1) != 1) return false;

  const json& layer = (*layers_it)[0];
  if (int_member(layer, "input_size", 0) != 1) return false;  // raises for a non-object layer array
  if (int_member(layer, "condition_size", 0) != 1) return false;
  const int64_t ch = int_member(layer, "channels", 0);
  const int64_t bottleneck = int_member(layer, "bottleneck", 0);
  if (ch != bottleneck || (ch != 3 && ch != 8)) return false;
  if (!int_array_is(layer, "kernel_sizes", kKernelSizes)) return false;
  if (!int_array_is(layer, "dilations", kDilations)) return false;
  if (!activations_are_leaky_relu(layer)) return false;
  if (!absent_or_23(layer, "gating_mode", [](const json& e) { return e.is_string() && e.get<std::string>() == "none"; }))
    return false;
  if (!absent_or_23(layer, "secondary_activation", [](const json& e) { return e.is_null(); })) return false;

  const auto head1x1 = layer.find("head1x1");
  if (head1x1 != layer.end() && head1x1->is_object() && bool_member(*head1x1, "active", false)) return false;
  const auto layer1x1 = layer.find("layer1x1");
  if (layer1x1 == layer.end() || !layer1x1->is_object()) return false;
  if (!bool_member(*layer1x1, "active", false) || int_member(*layer1x1, "groups", 1) != 1) return false;
  const auto head = layer.find("head");
  if (head == layer.end() || !head->is_object()) return false;
  if (int_member(*head, "out_channels", 0) != 1 || int_member(*head, "kernel_size", 0) != kHeadTaps ||
      !bool_member(*head, "bias", false))
    return false;

  for (const char* film : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                           "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"}) {
    if (!film_inactive(layer, film)) return false;
  }
  if (int_member(layer, "groups_input", 1) != 1 || int_member(layer, "groups_input_mixin", 1) != 1) return false;
  if (!absent(layer, "slimmable")) return false;
  // The fast model has no condition model: a configuration that names one
  // goes to the general WaveNet, which loads and runs it.
  if (!absent(config, "condition_dsp")) return false;

  if (channels != nullptr) *channels = static_cast<int>(ch);
  return true;
}

std::unique_ptr<ModelConfig> create_a2_fast_config(const json& config, double) {
  int channels = 0;
  if (!is_a2_shape(config, &channels)) throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
  return std::make_unique<A2FastConfig>(channels);
}

}  // namespace vek::wavenet::a2_fast
