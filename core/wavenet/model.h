// The core's general WaveNet: its "WaveNet" configuration records and reader,
// the dilated layer, the layer array, the post-stack head and the model.
//
// Signal blocks are float matrices with channels as rows and frames as
// columns (column-major), sized once for the largest block; a block of n
// frames occupies the first n columns.
//
// Lifecycle: parse_config_json / WaveNetConfig::create (allocate, may throw)
// -> Reset or SetMaxBufferSize (sizes every buffer, clears the histories;
// allocates) -> process per block (audio thread; allocates nothing, never
// throws).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "core/activations.h"
#include "core/conv1d.h"
#include "core/conv1x1.h"
#include "core/dsp.h"
#include "core/get_dsp.h"

namespace vek {

// Feature-wise modulation of a D-row signal by the conditioning signal:
// a 1x1 convolution of the condition gives a scale (rows 0..D-1) and, with
// shift, a shift (rows D..2D-1); out = scale * in (+ shift).
class FiLM {
public:
  using ConstView = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;
  using View = Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

  FiLM(int condition_size, int input_dim, bool shift_, int groups);
  // Writes the first num_frames columns of output from the first D rows of input.
  void Process(const ConstView& input, const ConstView& condition, int num_frames);
  // In place on a D-row view (a row range of a taller matrix is fine).
  void Process_(View signal, const ConstView& condition, int num_frames);
  void SetMaxBufferSize(int max_frames);
  // The block buffers, for a BufferPlan (no repacking).
  void plan_buffers(BufferPlan& plan);
  void set_weights_(weights_it& weights) { conv.set_weights_(weights); }
  int64_t get_num_weights() const { return conv.get_num_weights(); }

  Conv1x1 conv;            // condition -> D (2D with shift), with bias
  Eigen::MatrixXf output;  // D x max block
  bool shift;
};

namespace wavenet {

enum class GatingMode : int32_t {
  NONE = 0,     // the activation on every row
  GATED = 1,    // primary(top half) * secondary(bottom half)
  BLENDED = 2,  // alpha = secondary(bottom); alpha * primary(top) + (1 - alpha) * top
};

struct Layer1x1Params {
  bool active = true;
  int groups = 1;
};

struct Head1x1Params {
  bool active = false;
  int out_channels = 0;
  int groups = 1;
};

struct _FiLMParams {
  bool active = false;
  bool shift = false;
  int groups = 1;
};

struct LayerArrayParams {
  // Throws std::invalid_argument for a head kernel below 1, no layers, or
  // per-layer lists whose lengths differ from that of dilations.
  LayerArrayParams(int input_size_, int condition_size_, int head_size_, int head_kernel_size_, int channels_,
                   int bottleneck_, std::vector<int> kernel_sizes_, std::vector<int> dilations_,
                   std::vector<activations::ActivationConfig> activation_configs_,
                   std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_, int groups_input_mixin_,
                   Layer1x1Params layer1x1_, Head1x1Params head1x1_,
                   std::vector<activations::ActivationConfig> secondary_activation_configs_,
                   _FiLMParams conv_pre_film_, _FiLMParams conv_post_film_, _FiLMParams input_mixin_pre_film_,
                   _FiLMParams input_mixin_post_film_, _FiLMParams activation_pre_film_,
                   _FiLMParams activation_post_film_, _FiLMParams layer1x1_post_film_,
                   _FiLMParams head1x1_post_film_);

  int input_size;
  int condition_size;
  int head_size;
  int head_kernel_size;
  int channels;
  int bottleneck;
  std::vector<int> kernel_sizes;
  std::vector<int> dilations;
  std::vector<activations::ActivationConfig> activation_configs;
  std::vector<GatingMode> gating_modes;
  bool head_bias;
  int groups_input;
  int groups_input_mixin;
  Layer1x1Params layer1x1;
  Head1x1Params head1x1;
  std::vector<activations::ActivationConfig> secondary_activation_configs;
  _FiLMParams conv_pre_film;
  _FiLMParams conv_post_film;
  _FiLMParams input_mixin_pre_film;
  _FiLMParams input_mixin_post_film;
  _FiLMParams activation_pre_film;
  _FiLMParams activation_post_film;
  _FiLMParams layer1x1_post_film;
  _FiLMParams head1x1_post_film;
};

// The optional post-stack head: convolutions, each preceded by the activation.
struct HeadParams {
  int in_channels = 0;  // the last layer array's head_size
  int channels = 0;
  int out_channels = 0;
  std::vector<int> kernel_sizes;
  activations::ActivationConfig activation;
};

class WaveNetConfig : public ModelConfig {
public:
  // Moves the records and the conditioning model into a new WaveNet, so a
  // configuration builds one model.
  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;

  int in_channels = 1;
  std::vector<LayerArrayParams> layer_array_params;
  float head_scale = 1.0f;
  bool with_head = false;
  std::optional<HeadParams> head_params;
  std::unique_ptr<DSP> condition_dsp;
};

// Reads a "WaveNet" "config" object. expected_sample_rate (-1 when the file
// has none) is only compared with a nested "condition_dsp" model's own.
// Throws std::runtime_error for the reader's checks, std::invalid_argument
// from LayerArrayParams and the JSON library's errors for missing or
// mistyped keys.
WaveNetConfig parse_config_json(const nlohmann::json& config, double expected_sample_rate);

// The "WaveNet" architecture entry: the slimmable WaveNet, the fast model
// for its one fixed shape, or the general WaveNet, in that order.
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

// The one supported slimming method name.
extern const std::string SLIMMABLE_METHOD;

namespace detail {

// The rows of both halves are gathered into B x max-block scratch blocks, so
// that each activation runs once over the whole block rather than once per
// frame; every value is the one the per-frame form gives (a PReLU, whose
// slope follows the position in a run, still runs frame by frame).

// primary(top) * secondary(bottom), into the top rows.
class GatingActivation {
public:
  // Throws std::invalid_argument for fewer than one channel.
  GatingActivation(std::shared_ptr<activations::Activation> primary, std::shared_ptr<activations::Activation> secondary,
                   int channels_);
  // Sizes the scratch blocks. Allocates.
  void SetMaxBufferSize(int max_frames);
  // The block buffers, for a BufferPlan (no repacking).
  void plan_buffers(BufferPlan& plan);
  // z: 2B rows; the first n columns. The bottom rows keep their raw values.
  void apply(Eigen::MatrixXf& z, int num_frames);

  std::shared_ptr<activations::Activation> primary_activation;
  std::shared_ptr<activations::Activation> secondary_activation;
  int channels;
  Eigen::MatrixXf primary_rows;    // B x max block
  Eigen::MatrixXf secondary_rows;  // B x max block
};

// alpha = secondary(bottom); top = alpha * primary(top) + (1 - alpha) * top.
class BlendingActivation {
public:
  BlendingActivation(std::shared_ptr<activations::Activation> primary,
                     std::shared_ptr<activations::Activation> secondary, int channels_);
  // Sizes the scratch blocks. Allocates.
  void SetMaxBufferSize(int max_frames);
  // The block buffers, for a BufferPlan (no repacking).
  void plan_buffers(BufferPlan& plan);
  void apply(Eigen::MatrixXf& z, int num_frames);

  std::shared_ptr<activations::Activation> primary_activation;
  std::shared_ptr<activations::Activation> secondary_activation;
  int channels;
  Eigen::MatrixXf raw;        // B x max block: the top rows before activation
  Eigen::MatrixXf activated;  // B x max block: primary(top)
  Eigen::MatrixXf alpha;      // B x max block: secondary(bottom)
};

// One dilated layer: R residual rows in, R rows to the next layer and A rows
// (head1x1 out_channels, or B) to the array's head accumulator.
class Layer {
public:
  // Throws std::invalid_argument for inconsistent switches and the
  // convolutions' errors for bad group counts.
  Layer(const LayerArrayParams& params, size_t index);
  // What the constructor refuses, with its messages and in its order, without
  // building anything.
  static void check_params(const LayerArrayParams& params, size_t index);
  Layer(Layer&&) = default;
  Layer& operator=(Layer&&) = default;

  // input: R rows, condition: K rows; first num_frames columns.
  void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);
  // Process, then the head output added into the first num_frames columns
  // of head_sum (A rows); the layer array's step. Without FiLM the layer runs
  // as three register-blocked passes: convolution taps, bias and input mixin
  // into z; the activation (with the head sum for the fast tanh); the 1x1
  // with its bias and the residual.
  void process_into(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_sum,
                    int num_frames);

  // The chained form of process_into, for an array whose layers all run
  // fused: the block's input is already in the convolution's history (a
  // producer wrote it at input_slot), and the residual output goes to
  // `next` (R rows, column stride R: the next layer's input_slot or the
  // array's output) instead of output_next_layer.
  bool runs_fused() const { return fused; }
  float* input_slot(int num_frames) { return conv.input_history.prepare_write(num_frames); }
  void process_in_place(const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_sum, float* next, int num_frames);
  // conv, input_mixin, layer1x1, head1x1, then the FiLMs in field order.
  void set_weights_(weights_it& weights);
  int64_t get_num_weights() const;
  void SetMaxBufferSize(int max_frames);
  // The block buffers, for a BufferPlan (no repacking).
  void plan_buffers(BufferPlan& plan);

  // Packs every convolution's weights again, as a direct SetMaxBufferSize does.
  void repack();

  const Eigen::MatrixXf& head_output() const { return head_output_is_z ? z : output_head; }

  Conv1D conv;          // R -> Z, dilated, with bias
  Conv1x1 input_mixin;  // K -> Z, no bias
  std::unique_ptr<Conv1x1> layer1x1;
  std::unique_ptr<Conv1x1> head1x1;
  Eigen::MatrixXf z;  // Z x max: pre-activation sum, then the activated rows on top
  Eigen::MatrixXf output_next_layer;
  Eigen::MatrixXf output_head;
  std::shared_ptr<activations::Activation> activation;
  GatingMode gating_mode;
  int bottleneck;
  bool head_output_is_z;
  std::unique_ptr<GatingActivation> gating_activation;
  std::unique_ptr<BlendingActivation> blending_activation;
  std::unique_ptr<FiLM> conv_pre_film;
  std::unique_ptr<FiLM> conv_post_film;
  std::unique_ptr<FiLM> input_mixin_pre_film;
  std::unique_ptr<FiLM> input_mixin_post_film;
  std::unique_ptr<FiLM> activation_pre_film;
  std::unique_ptr<FiLM> activation_post_film;
  std::unique_ptr<FiLM> layer1x1_post_film;
  std::unique_ptr<FiLM> head1x1_post_film;

private:
  // Packs the fused passes' weights (set_weights_ and SetMaxBufferSize).
  void pack();
  // The input is in the convolution's history at its write position.
  void process_fused(const Eigen::MatrixXf& condition, Eigen::MatrixXf* head_sum, float* next, int num_frames);
  void process_modulated(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);

  // True for a layer without FiLM whose convolution is not per-channel.
  bool fused = false;
  // The activation is the fast tanh, whose pass also sums the head.
  bool fast_tanh = false;
  Ravlin::kernels::PackedConv fused_conv;  // conv taps, its bias and input_mixin: R -> Z
  Ravlin::kernels::PackedDense fused_1x1;  // layer1x1 with its bias: B -> R
  // A plain fast-tanh layer (R = Z = B, head output z, one condition row)
  // whose channel count has a one-pass kernel: the whole step in one call.
  bool one_pass = false;
  Ravlin::kernels::PackedWaveNetLayer one_pass_layer;
};

// Rechannel I -> R, the layers, and the head rechannel A -> S over the sum
// of the layers' head outputs.
class LayerArray {
public:
  explicit LayerArray(const LayerArrayParams& params);
  // What the constructor refuses (its layers' refusals too), without building.
  static void check_params(const LayerArrayParams& params);
  LayerArray(LayerArray&&) = default;
  LayerArray& operator=(LayerArray&&) = default;

  // First array: the head accumulator starts from zeros.
  void Process(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition, int num_frames);
  // Later arrays: it starts from the preceding array's head output (A rows).
  void Process(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition,
               const Eigen::MatrixXf& head_inputs_in, int num_frames);
  void ProcessInner(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition, int num_frames);

  // S rows; the first num_frames columns after Process.
  Eigen::MatrixXf& GetHeadOutputs() { return head_rechannel.output; }
  const Eigen::MatrixXf& GetHeadOutputs() const { return head_rechannel.output; }
  int64_t get_receptive_field() const;
  int64_t _get_channels() const { return layers.empty() ? 0 : layers.front().conv.get_in_channels(); }
  // rechannel, the layers in order, head_rechannel.
  void set_weights_(weights_it& weights);
  int64_t get_num_weights() const;
  void SetMaxBufferSize(int max_frames);
  // The block buffers, for a BufferPlan (no repacking).
  void plan_buffers(BufferPlan& plan);

  Conv1x1 rechannel;  // I -> R, no bias
  std::vector<Layer> layers;
  Eigen::MatrixXf layer_outputs;  // R x max
  Eigen::MatrixXf head_inputs;    // A x max
  Conv1D head_rechannel;          // A -> S
  int head_input_channels;

private:
  // Every layer runs fused: the residual signal passes from layer to layer
  // through the convolution histories, without output_next_layer.
  bool chained = false;
};

class Head {
public:
  // Throws std::runtime_error for no or non-positive kernel sizes and an
  // activation that cannot be made.
  explicit Head(const HeadParams& params);
  // What the constructor refuses, without building anything.
  static void check_params(const HeadParams& params);

  // input (in_channels rows) is modified in place; the result is the last
  // convolution's output.
  void process(Eigen::MatrixXf& input, int num_frames);
  const Eigen::MatrixXf& output() const { return convs.back().output; }
  int64_t receptive_field() const;
  void set_weights_(weights_it& weights);
  int64_t get_num_weights() const;
  void SetMaxBufferSize(int max_frames);
  // The block buffers, for a BufferPlan (no repacking).
  void plan_buffers(BufferPlan& plan);

  std::vector<Conv1D> convs;
  std::vector<std::shared_ptr<activations::Activation>> activations;
  int in_channels;
  int out_channels;
};

}  // namespace detail

class WaveNet : public DSP {
public:
  // Builds the model and loads the weights (which must match it exactly;
  // the last value is the output scale). Throws std::runtime_error for
  // inconsistent counts, a prewarm whose work is above the load bound
  // (common/LoadWork.h) and the errors of the parts it builds.
  WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale, bool with_head,
          std::optional<HeadParams> head_params, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
          double expected_sample_rate);
  ~WaveNet() override = default;

  // Audio thread; allocates nothing. A block longer than the last
  // SetMaxBufferSize is run in pieces; before any, the output is silence.
  void process(const float* const* input, float* const* output, int num_frames) override;
  int GetPrewarmSamples() override { return prewarm_samples; }
  // The layers' and the condition model's (layout_work).
  int64_t GetWorkPerFrame() override { return work_per_frame; }
  void SetPrewarmOnReset(bool prewarm_on_reset_) override;
  // The condition model's: the layers' own histories hold only the last
  // receptive field, which a prewarm replaces.
  void RestartNonFiniteState() override;
  // Sizes every buffer and clears every history, completely or not at all:
  // a size out of range (check_max_buffer_size) or block buffers past
  // kMaxBlockBufferFloats are refused with std::length_error before anything
  // changes, and every new buffer (the condition model's too) is built
  // before any old one is given up. Allocates.
  void SetMaxBufferSize(int max_frames) override;

  void set_weights_(std::vector<float>& weights);
  // Every block buffer of this model (not those of the condition model).
  void plan_buffers(BufferPlan& plan);
  // Throws what SetMaxBufferSize(max_frames) would throw for the size and the
  // block buffers' floats, and changes nothing. Allocates nothing.
  void check_buffer_size(int max_frames);

  Eigen::MatrixXf condition_input;   // condition dim x max
  Eigen::MatrixXf condition_output;  // conditioning rows x max
  std::unique_ptr<DSP> condition_dsp;
  std::vector<std::vector<float>> condition_dsp_input_buffers;
  std::vector<std::vector<float>> condition_dsp_output_buffers;
  std::vector<float*> condition_dsp_input_pointers;
  std::vector<float*> condition_dsp_output_pointers;
  std::vector<detail::LayerArray> layer_arrays;
  float head_scale;
  std::unique_ptr<detail::Head> head;
  Eigen::MatrixXf head_input;  // head in_channels x max
  int prewarm_samples = 0;
  int64_t work_per_frame = 0;

protected:
  // Per-channel positions of the current piece of a block longer than the
  // buffers; sized with the model.
  std::vector<const float*> piece_inputs;
  std::vector<float*> piece_outputs;

  virtual void _process_condition(int num_frames);
  virtual void _set_condition_array(const float* const* input, int num_frames);
  virtual int _get_condition_dim() const { return in_channels; }

private:
  void count_and_check(BufferPlan& plan);
  void process_block(const float* const* input, float* const* output, int num_frames);
};

}  // namespace wavenet
}  // namespace vek
