/*
 * Builds and runs the WaveNet: a block of input becomes a conditioning signal, passes through the
 * layer arrays, which hand on a residual signal and a head sum, and leaves through the optional
 * post-stack head or scaled directly. The constructor checks the layout and its work, builds the
 * parts, then streams the weights in a fixed order. Layers with a dense convolution and no FiLM
 * run on fused kernels whose packed weights come from pack, so they are packed again after weights
 * are loaded; the others go step by step through process_modulated. SetMaxBufferSize has to run
 * before audio is produced, because until then process writes silence. The convolution histories
 * carry the state from one block to the next.
 */
#include "core/wavenet/model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/LoadWork.h"
#include "core/activation_kernels.h"
#include "core/buffer_plan.h"
#include "core/wavenet/a2_fast.h"
#include "core/wavenet/layout_check.h"
#include "core/wavenet/slimmable.h"

namespace vek {

// --- FiLM ------------------------------------------------------------------

FiLM::FiLM(int condition_size, int input_dim, bool shift_, int groups)
    : conv(condition_size, shift_ ? 2 * input_dim : input_dim, true, groups), shift(shift_) {}

// The packed weights are refreshed after the buffers have been sized.
void FiLM::SetMaxBufferSize(int max_frames) {
  BufferPlan::apply(*this, max_frames, "FiLM");
  conv.pack();
}

// With a shift the convolution gives the scale rows on top of the offset rows, so 32 convolution
// rows leave 16 output rows.
void FiLM::plan_buffers(BufferPlan& plan) {
  conv.plan_buffers(plan);
  const int64_t rows = shift ? conv.get_out_channels() / 2 : conv.get_out_channels();
  plan.matrix(output, rows, 0, BufferPlan::Fill::Keep);
}

// Computes scale * input + offset, or scale * input without a shift, with both factors produced
// from the condition. The row count comes from output, so the buffers must have been sized first.
// The result goes to a block of its own, which lets the input and the condition be the same
// matrix, as in a layer's input_mixin_pre_film.
void FiLM::Process(const ConstView& input, const ConstView& condition, int num_frames) {
  conv.process_(condition, num_frames);
  const int64_t d = output.rows();
  const auto scale = conv.output.topRows(d);
  if (shift) {
    const auto offset = conv.output.middleRows(d, d);
    // std::fma rounds once, so its result can differ in the last bit from a separate
    // multiplication and addition.
    for (int j = 0; j < num_frames; ++j)
      for (int64_t r = 0; r < d; ++r) output(r, j) = std::fma(scale(r, j), input(r, j), offset(r, j));
  } else {
    output.leftCols(num_frames) = input.topRows(d).leftCols(num_frames).cwiseProduct(scale.leftCols(num_frames));
  }
}

// In-place form: the modulated signal is completed in output and then copied back over the rows it
// came from.
void FiLM::Process_(View signal, const ConstView& condition, int num_frames) {
  Process(signal, condition, num_frames);
  signal.topRows(output.rows()).leftCols(num_frames) = output.leftCols(num_frames);
}

namespace wavenet {

// --- parameter records ---------------------------------------------------------

LayerArrayParams::LayerArrayParams(int input_size_, int condition_size_, int head_size_, int head_kernel_size_,
                                   int channels_, int bottleneck_, std::vector<int> kernel_sizes_,
                                   std::vector<int> dilations_,
                                   std::vector<activations::ActivationConfig> activation_configs_,
                                   std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_,
                                   int groups_input_mixin_, Layer1x1Params layer1x1_, Head1x1Params head1x1_,
                                   std::vector<activations::ActivationConfig> secondary_activation_configs_,
                                   _FiLMParams conv_pre_film_, _FiLMParams conv_post_film_,
                                   _FiLMParams input_mixin_pre_film_, _FiLMParams input_mixin_post_film_,
                                   _FiLMParams activation_pre_film_, _FiLMParams activation_post_film_,
                                   _FiLMParams layer1x1_post_film_, _FiLMParams head1x1_post_film_)
    : input_size(input_size_),
      condition_size(condition_size_),
      head_size(head_size_),
      head_kernel_size(head_kernel_size_),
      channels(channels_),
      bottleneck(bottleneck_),
      kernel_sizes(std::move(kernel_sizes_)),
      dilations(std::move(dilations_)),
      activation_configs(std::move(activation_configs_)),
      gating_modes(std::move(gating_modes_)),
      head_bias(head_bias_),
      groups_input(groups_input_),
      groups_input_mixin(groups_input_mixin_),
      layer1x1(layer1x1_),
      head1x1(head1x1_),
      secondary_activation_configs(std::move(secondary_activation_configs_)),
      conv_pre_film(conv_pre_film_),
      conv_post_film(conv_post_film_),
      input_mixin_pre_film(input_mixin_pre_film_),
      input_mixin_post_film(input_mixin_post_film_),
      activation_pre_film(activation_pre_film_),
      activation_post_film(activation_post_film_),
      layer1x1_post_film(layer1x1_post_film_),
      head1x1_post_film(head1x1_post_film_) {
  // The checks read the members because the vector parameters have been moved from by now.
  if (head_kernel_size < 1) throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
  if (kernel_sizes.empty()) throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
  const std::string d = std::to_string(dilations.size());
  // Layer reads the per-layer lists at one shared index, so each needs one entry per dilation.
  // Three dilations with two kernel sizes are refused with sizes (3) and (2) in the message.
  auto check = [&](size_t size, const char* name) {
    if (size != dilations.size())
      throw std::invalid_argument("LayerArrayParams: dilations size (" + d + ") must match " + name + " size (" +
                                  std::to_string(size) + ")");
  };
  check(kernel_sizes.size(), "kernel_sizes");
  check(activation_configs.size(), "activation_configs");
  check(gating_modes.size(), "gating_modes");
  check(secondary_activation_configs.size(), "secondary_activation_configs");
}

namespace detail {

namespace {

// Turns a null result into an exception, so callers can use the activation without testing it.
// Layer::check_params calls it for that exception alone, the Layer constructor for the object.
std::shared_ptr<activations::Activation> lookup(const activations::ActivationConfig& config) {
  auto activation = activations::Activation::get_activation(config);
  // The configuration reader admits only known kinds; a record built by hand
  // may not.
  if (!activation) throw std::invalid_argument("WaveNet layer: unsupported activation");
  return activation;
}

// Adds the first num_frames columns of `from` to those of `to` (same rows).
void add_columns(Eigen::MatrixXf& to, const Eigen::MatrixXf& from, int num_frames) {
  // The row count of `to` serves as the column stride of both matrices, so a `from` with another
  // row count would be read at the wrong places.
  const auto rows = static_cast<ptrdiff_t>(to.rows());
  activations::activation_kernels().add_block(to.data(), rows, from.data(), rows, static_cast<size_t>(rows),
                                              static_cast<size_t>(num_frames));
}

}  // namespace

// --- gating objects ---------------------------------------------------------------

namespace {

// The activation over the first n columns of a B-row block: one run, or one
// run per frame for an activation whose result depends on the position in
// the run (PReLU's slope), as the per-frame form gives it.
void apply_rows(activations::Activation& activation, Eigen::MatrixXf& rows, int n) {
  // With 4 rows and 2 frames, a single run would give the second frame positions 4 to 7 instead of
  // 0 to 3. The other branch can treat the first n columns as one run because they lie next to
  // each other in memory.
  if (dynamic_cast<activations::ActivationPReLU*>(&activation)) {
    for (int j = 0; j < n; ++j) activation.apply(rows.col(j).data(), rows.rows());
  } else {
    activation.apply(rows.data(), rows.rows() * static_cast<int64_t>(n));
  }
}

}  // namespace

GatingActivation::GatingActivation(std::shared_ptr<activations::Activation> primary,
                                   std::shared_ptr<activations::Activation> secondary, int channels_)
    : primary_activation(std::move(primary)), secondary_activation(std::move(secondary)), channels(channels_) {
  if (channels < 1) throw std::invalid_argument("GatingActivation: number of input channels must be positive");
}

void GatingActivation::SetMaxBufferSize(int max_frames) { BufferPlan::apply(*this, max_frames, "GatingActivation"); }

// Two scratch blocks of B rows let each half of z be activated as one contiguous run.
void GatingActivation::plan_buffers(BufferPlan& plan) {
  plan.matrix(primary_rows, channels, 0, BufferPlan::Fill::Keep);
  plan.matrix(secondary_rows, channels, 0, BufferPlan::Fill::Keep);
}

// Expects z with 2B rows. The top half of each column goes through the primary activation and the
// bottom half through the secondary one, and the gate kernel combines the two into the top B rows
// of z; later steps read just those rows.
void GatingActivation::apply(Eigen::MatrixXf& z, int n) {
  const Eigen::Index B = channels, Z = z.rows();
  float* zp = z.data();
  float* p = primary_rows.data();
  float* s = secondary_rows.data();
  for (Eigen::Index j = 0; j < n; ++j) {
    // With B = 2 and Z = 4, frame 3 starts at float 12 of z: floats 12 and 13 go to the primary
    // block and 14 and 15 to the secondary one, both at offset 6.
    std::copy_n(zp + j * Z, B, p + j * B);
    std::copy_n(zp + j * Z + B, B, s + j * B);
  }
  apply_rows(*primary_activation, primary_rows, n);
  apply_rows(*secondary_activation, secondary_rows, n);
  activations::activation_kernels().gate(zp, Z, p, s, static_cast<size_t>(B), static_cast<size_t>(n));
}

BlendingActivation::BlendingActivation(std::shared_ptr<activations::Activation> primary,
                                       std::shared_ptr<activations::Activation> secondary, int channels_)
    : primary_activation(std::move(primary)), secondary_activation(std::move(secondary)), channels(channels_) {}

void BlendingActivation::SetMaxBufferSize(int max_frames) {
  BufferPlan::apply(*this, max_frames, "BlendingActivation");
}

void BlendingActivation::plan_buffers(BufferPlan& plan) {
  plan.matrix(raw, channels, 0, BufferPlan::Fill::Keep);
  plan.matrix(activated, channels, 0, BufferPlan::Fill::Keep);
  plan.matrix(alpha, channels, 0, BufferPlan::Fill::Keep);
}

// Works on the same 2B-row layout as GatingActivation::apply, but the blend kernel needs the top
// half both before and after activation, which is why three scratch blocks are kept instead of
// two.
void BlendingActivation::apply(Eigen::MatrixXf& z, int n) {
  const Eigen::Index B = channels, Z = z.rows();
  float* zp = z.data();
  for (Eigen::Index j = 0; j < n; ++j) {
    std::copy_n(zp + j * Z, B, raw.data() + j * B);
    std::copy_n(zp + j * Z + B, B, alpha.data() + j * B);
  }
  // The activation works in place, so it gets a copy and raw keeps the unactivated values for the
  // blend.
  std::copy_n(raw.data(), B * n, activated.data());
  apply_rows(*primary_activation, activated, n);
  apply_rows(*secondary_activation, alpha, n);
  activations::activation_kernels().blend(zp, Z, raw.data(), activated.data(), alpha.data(), static_cast<size_t>(B),
                                          static_cast<size_t>(n));
}

// --- layer ----------------------------------------------------------------------

}  // namespace detail
}  // namespace wavenet
namespace detail {
// Declared here by hand, so the signature has to stay the same as the definition's or the program
// will not link.
void check_groups(int in_channels, int out_channels, int num_groups);  // conv1x1.cpp
}
namespace wavenet {
namespace detail {

namespace {
// Row count of z: the bottleneck, doubled for a gated or blended layer.
int mixed_rows(const LayerArrayParams& p, size_t i) {
  if (p.gating_modes[i] == GatingMode::NONE) return p.bottleneck;
  // Doubled in 64 bits: a bottleneck past half the int range has no row count.
  const int64_t rows = 2 * int64_t(p.bottleneck);
  // A bottleneck of 1,100,000,000 doubles to 2,200,000,000, past the int limit of 2,147,483,647,
  // and is refused instead of wrapping to a negative row count.
  if (rows > std::numeric_limits<int>::max() || rows < std::numeric_limits<int>::min())
    throw std::invalid_argument("WaveNet layer " + std::to_string(i) + ": \"bottleneck\" (" +
                                std::to_string(p.bottleneck) + ") is too large for a gated layer");
  return int(rows);
}
// The dilated convolution is checked before the mixin is built, so its
// group error is the one reported when both are wrong.
Conv1x1 make_input_mixin(const LayerArrayParams& p, size_t i) {
  vek::detail::check_groups(p.channels, mixed_rows(p, i), p.groups_input);
  return Conv1x1(p.condition_size, mixed_rows(p, i), false, p.groups_input_mixin);
}
}  // namespace

// Makes the constructor's checks without building anything, so check_construction can run it over
// a whole layout first. The index must lie within the per-layer lists, whose equal lengths the
// LayerArrayParams constructor enforces.
void Layer::check_params(const LayerArrayParams& p, size_t i) {
  const int R = p.channels, B = p.bottleneck, K = p.condition_size, Z = mixed_rows(p, i);
  // conv, then input_mixin.
  vek::detail::check_groups(R, Z, p.groups_input);
  vek::detail::check_groups(K, Z, p.groups_input_mixin);
  // A dilation below 1 would make the taps read ahead of the history.
  if (p.dilations[i] < 1)
    throw std::invalid_argument("WaveNet layer " + std::to_string(i) + ": dilation must be >= 1, got " +
                                std::to_string(p.dilations[i]));
  // The returned object is dropped; the call is there to throw on an unsupported kind.
  lookup(p.activation_configs[i]);
  if (p.layer1x1.active) {
    vek::detail::check_groups(B, R, p.layer1x1.groups);
  } else if (B != R) {
    throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + std::to_string(B) +
                                ") must equal channels (" + std::to_string(R) + ")");
  } else if (p.layer1x1_post_film.active) {
    throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
  }
  if (p.head1x1.active)
    vek::detail::check_groups(B, p.head1x1.out_channels, p.head1x1.groups);
  else if (p.head1x1_post_film.active)
    throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
  // Raises the GatingActivation constructor's own message early, before the layer has allocated
  // its matrices.
  if (p.gating_modes[i] == GatingMode::GATED && B < 1)
    throw std::invalid_argument("GatingActivation: number of input channels must be positive");
  // An ungated layer does not use its secondary activation, so an unsupported kind in that entry
  // is not refused.
  if (p.gating_modes[i] != GatingMode::NONE) lookup(p.secondary_activation_configs[i]);
  auto film = [&](const _FiLMParams& f, int64_t rows) {
    if (f.active) vek::detail::check_groups(K, static_cast<int>(f.shift ? 2 * rows : rows), f.groups);
  };
  // The row counts must match those the constructor passes for the same FiLMs. A difference would
  // let a bad group count through here and fail later, during building.
  film(p.conv_pre_film, R);
  film(p.conv_post_film, Z);
  film(p.input_mixin_pre_film, K);
  film(p.input_mixin_post_film, Z);
  film(p.activation_pre_film, Z);
  film(p.activation_post_film, B);
  if (p.layer1x1.active) film(p.layer1x1_post_film, R);
  if (p.head1x1.active) film(p.head1x1_post_film, p.head1x1.out_channels);
}

// The comma expression runs check_params before the mixin is built, so a bad record is refused
// before that matrix is sized. The body can then rely on valid group counts and a dilation of at
// least 1.
Layer::Layer(const LayerArrayParams& p, size_t i)
    : input_mixin((check_params(p, i), make_input_mixin(p, i))),
      gating_mode(p.gating_modes[i]),
      bottleneck(p.bottleneck) {
  const int R = p.channels, B = p.bottleneck, K = p.condition_size, Z = mixed_rows(p, i);
  const int H = p.head1x1.out_channels;
  conv.set_size_(R, Z, p.kernel_sizes[i], true, p.dilations[i], p.groups_input);
  activation = lookup(p.activation_configs[i]);

  if (p.layer1x1.active) layer1x1 = std::make_unique<Conv1x1>(B, R, true, p.layer1x1.groups);

  if (p.head1x1.active) {
    head1x1 = std::make_unique<Conv1x1>(B, H, true, p.head1x1.groups);
    head_output_is_z = false;
  } else {
    // Without gating z has exactly B rows, all of them activated, so it can serve as the head
    // output itself. A gated layer has to copy its top B rows out first.
    head_output_is_z = gating_mode == GatingMode::NONE;
  }

  // The primary activation is shared by the layer and its gating object through the shared
  // pointer; the secondary one is looked up for the gating object.
  if (gating_mode == GatingMode::GATED)
    gating_activation = std::make_unique<GatingActivation>(activation, lookup(p.secondary_activation_configs[i]), B);
  else if (gating_mode == GatingMode::BLENDED)
    blending_activation =
        std::make_unique<BlendingActivation>(activation, lookup(p.secondary_activation_configs[i]), B);

  // An inactive FiLM stays null, and the null tests in the processing and weight code skip it.
  auto film = [&](const _FiLMParams& f, int rows) {
    return f.active ? std::make_unique<FiLM>(K, rows, f.shift, f.groups) : nullptr;
  };
  conv_pre_film = film(p.conv_pre_film, R);
  conv_post_film = film(p.conv_post_film, Z);
  input_mixin_pre_film = film(p.input_mixin_pre_film, K);
  input_mixin_post_film = film(p.input_mixin_post_film, Z);
  activation_pre_film = film(p.activation_pre_film, Z);
  activation_post_film = film(p.activation_post_film, B);
  if (layer1x1) layer1x1_post_film = film(p.layer1x1_post_film, R);
  if (head1x1) head1x1_post_film = film(p.head1x1_post_film, H);

  // The fused kernels compute convolution, mixin and bias in one go, which leaves no point between
  // them where a FiLM could act. One active FiLM therefore sends the layer through
  // process_modulated.
  fused = !conv.is_depthwise && conv.get_kernel_size() >= 1 && !conv_pre_film && !conv_post_film &&
          !input_mixin_pre_film && !input_mixin_post_film && !activation_pre_film && !activation_post_film &&
          !layer1x1_post_film && !head1x1_post_film;
  // The type test is made once here, so process_fused reads a flag instead of casting for each
  // block.
  fast_tanh = dynamic_cast<activations::ActivationFastTanh*>(activation.get()) != nullptr;
}

namespace {
// A 1x1 convolution's weights as one dense out x in matrix (the per-channel
// form on the diagonal).
Eigen::MatrixXf dense_weights(const Conv1x1& mix) {
  // Per-channel weights (2, 5) become the 2 x 2 matrix with rows (2, 0) and (0, 5), so the fused
  // kernels can take both storage forms as one dense matrix.
  if (!mix.is_depthwise) return mix.weight;
  return Eigen::MatrixXf(mix.depthwise_weights.asDiagonal());
}
}  // namespace

// Builds the fused kernels from the current weights of the convolutions. They do not follow a
// later weight change, so set_weights_ and repack both end with this call.
void Layer::pack() {
  // Cleared first, so that a return on the next line or a failed shape test below cannot leave an
  // older one-pass kernel in use.
  one_pass = false;
  if (!fused) return;
  const Eigen::MatrixXf mixin = dense_weights(input_mixin);
  // Handing over the mixin matrix lets a single pass over the frames compute both the dilated
  // convolution and the conditioning term.
  conv.pack_into(fused_conv, &mixin);
  if (layer1x1) {
    const Eigen::MatrixXf w = dense_weights(*layer1x1);
    fused_1x1.Pack(static_cast<size_t>(w.rows()), static_cast<size_t>(w.cols()), w.data(), w.rows(),
                   layer1x1->bias.size() > 0 ? layer1x1->bias.data() : nullptr);
    // A plain fast-tanh layer whose head output is z itself (R = Z = B, one
    // condition row, both biases): the whole step can run as one kernel pass.
    const int64_t R = conv.get_in_channels(), taps = conv.get_kernel_size();
    // The shape test pins R = Z, and an ungated layer has Z = B, so one square size describes z,
    // the head sum and the residual.
    if (gating_mode == GatingMode::NONE && fast_tanh && head_output_is_z && conv.get_out_channels() == R &&
        w.rows() == R && w.cols() == R && mixin.cols() == 1 && conv.bias.size() == R && layer1x1->bias.size() == R) {
      // The taps are laid end to end as column-major R x R matrices: with R = 8 and 3 taps the
      // block holds 192 floats and tap 2 starts at float 128.
      std::vector<float> stacked(static_cast<size_t>(taps * R * R));
      for (int64_t k = 0; k < taps; ++k)
        Eigen::Map<Eigen::MatrixXf>(stacked.data() + k * R * R, R, R) = conv.weights[static_cast<size_t>(k)];
      one_pass_layer.Pack(static_cast<size_t>(R), static_cast<size_t>(taps), stacked.data(), R * R, R,
                          conv.bias.data(), 1, mixin.data(), R, w.data(), R, layer1x1->bias.data());
      // The packed kernel has the last word: when Fused() is false, process_fused goes through its
      // separate passes instead.
      one_pass = one_pass_layer.Fused();
    }
  }
}

void Layer::SetMaxBufferSize(int max_frames) {
  BufferPlan::apply(*this, max_frames, "WaveNet layer");
  repack();
}

// The parts refresh their own packed forms, then pack rebuilds the fused kernels that join several
// of them.
void Layer::repack() {
  conv.pack();
  input_mixin.pack();
  if (layer1x1) layer1x1->pack();
  if (head1x1) head1x1->pack();
  for (FiLM* f : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(), input_mixin_post_film.get(),
                  activation_pre_film.get(), activation_post_film.get(), layer1x1_post_film.get(),
                  head1x1_post_film.get()})
    if (f) f->conv.pack();
  pack();
}

void Layer::plan_buffers(BufferPlan& plan) {
  using Fill = BufferPlan::Fill;
  conv.plan_buffers(plan);
  input_mixin.plan_buffers(plan);
  // z takes the output row count of the convolution, 2B for a gated layer, whereas the residual
  // output below has the layer's input row count.
  plan.matrix(z, conv.get_out_channels(), 0, Fill::Keep);
  if (layer1x1) layer1x1->plan_buffers(plan);
  plan.matrix(output_next_layer, conv.get_in_channels(), 0, Fill::Keep);
  if (head1x1) {
    head1x1->plan_buffers(plan);
    plan.matrix(output_head, head1x1->get_out_channels(), 0, Fill::Zero);
  } else {
    plan.matrix(output_head, bottleneck, 0, Fill::Zero);
  }
  if (gating_activation) gating_activation->plan_buffers(plan);
  if (blending_activation) blending_activation->plan_buffers(plan);
  for (FiLM* f : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(), input_mixin_post_film.get(),
                  activation_pre_film.get(), activation_post_film.get(), layer1x1_post_film.get(),
                  head1x1_post_film.get()})
    if (f) f->plan_buffers(plan);
}

// This order is the weight format: convolution, mixin, layer1x1, head1x1, then the eight FiLMs as
// listed, with absent parts consuming nothing. The parts share one iterator and just the total
// length is checked, so swapping two of them would load wrong values without an error.
void Layer::set_weights_(weights_it& weights) {
  conv.set_weights_(weights);
  input_mixin.set_weights_(weights);
  if (layer1x1) layer1x1->set_weights_(weights);
  if (head1x1) head1x1->set_weights_(weights);
  for (FiLM* f : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(), input_mixin_post_film.get(),
                  activation_pre_film.get(), activation_post_film.get(), layer1x1_post_film.get(),
                  head1x1_post_film.get()})
    if (f) f->set_weights_(weights);
  // The fused kernels still hold the previous weights at this point, so they are rebuilt last.
  pack();
}

// Has to count the same parts that set_weights_ reads, because WaveNet::set_weights_ uses the
// total to make sure the list is long enough before reading from it.
int64_t Layer::get_num_weights() const {
  int64_t n = conv.get_num_weights() + input_mixin.get_num_weights();
  if (layer1x1) n += layer1x1->get_num_weights();
  if (head1x1) n += head1x1->get_num_weights();
  for (const FiLM* f : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(),
                        input_mixin_post_film.get(), activation_pre_film.get(), activation_post_film.get(),
                        layer1x1_post_film.get(), head1x1_post_film.get()})
    if (f) n += f->get_num_weights();
  return n;
}

// Runs the layer without adding to a head sum; the residual ends up in output_next_layer.
void Layer::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n) {
  if (fused) {
    // process_fused reads its input from the history, so the block has to be written there first.
    conv.input_history.Write(input, n);
    process_fused(condition, nullptr, output_next_layer.data(), n);
  } else {
    process_modulated(input, condition, n);
  }
}

// Adds the layer's head output to head_sum instead of overwriting it, so a chain of layers
// accumulates into one block. The fused branch adds inside process_fused, the other one after the
// layer has finished.
void Layer::process_into(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_sum,
                         int n) {
  if (fused) {
    conv.input_history.Write(input, n);
    process_fused(condition, &head_sum, output_next_layer.data(), n);
  } else {
    process_modulated(input, condition, n);
    add_columns(head_sum, head_output(), n);
  }
}

// Needs a fused layer whose n input frames have already been written through input_slot(n);
// nothing is written to the history here. `next` must have room for R * n floats.
void Layer::process_in_place(const Eigen::MatrixXf& condition, Eigen::MatrixXf& head_sum, float* next, int n) {
  process_fused(condition, &head_sum, next, n);
}

// Expects the input block in the history but not yet counted by Advance. Both exits advance the
// history exactly once, after the last read of the input. A null head_sum skips the accumulation
// and also rules out the one-pass kernel.
void Layer::process_fused(const Eigen::MatrixXf& condition, Eigen::MatrixXf* head_sum, float* next, int n) {
  const int B = bottleneck;
  const auto frames = static_cast<size_t>(n);
  const Eigen::Index Z = z.rows(), R = conv.get_in_channels();
  // The layer's input: the block just written to the history.
  const float* input = conv.history_frame();

  // The whole step in one pass: z, its tanh, the head sum and the residual
  // output, bit for bit what the passes below compute.
  if (one_pass && head_sum && head_sum->rows() == Z && condition.rows() == 1) {
    // The kernel was packed for one condition row and a head sum as tall as z, which is why both
    // are tested before this step.
    one_pass_layer.Step(input, R, static_cast<size_t>(conv.dilation), condition.data(), 1, z.data(), Z,
                        head_sum->data(), head_sum->rows(), next, R, frames);
    conv.input_history.Advance(n);
    return;
  }

  // z = sum_k W_k x(t - d (K - 1 - k)) + bias + mixin c(t), the taps read
  // from the convolution's history in place.
  fused_conv.Apply(input, R, static_cast<size_t>(conv.dilation), condition.data(), condition.rows(), z.data(), Z,
                   frames);

  // Activation; the activated rows are all of z (NONE) or its top B rows.
  if (gating_mode == GatingMode::NONE) {
    // Activation and head sum share one pass over z here; the other branch gives the same two
    // steps for other activations, or when there is no head sum to add to.
    if (fast_tanh && head_output_is_z && head_sum) {
      Ravlin::kernels::TanhAddHead(z.data(), Z, head_sum->data(), head_sum->rows(), static_cast<size_t>(B), frames);
    } else {
      activation->apply(z.leftCols(n));
      if (head_output_is_z && head_sum) add_columns(*head_sum, z, n);
    }
  } else if (gating_mode == GatingMode::GATED) {
    gating_activation->apply(z, n);
  } else {
    blending_activation->apply(z, n);
  }

  // Residual output: W1x1 a(t) + bias + x(t); without layer1x1 the input
  // passes unchanged.
  if (layer1x1)
    fused_1x1.Apply(z.data(), Z, input, R, next, R, frames);
  else
    std::copy_n(input, R * n, next);
  // `input` points into the history, so the residual has to be finished before the write position
  // moves on.
  conv.input_history.Advance(n);

  // Head output.
  if (head1x1) {
    // After gating, just the top B rows of z carry the activated signal, so the 1x1 must not see
    // the rest.
    if (gating_mode == GatingMode::NONE)
      head1x1->process_(z, n);
    else
      head1x1->process_(z.topRows(B), n);
    output_head.leftCols(n) = head1x1->output.leftCols(n);
    if (head_sum) add_columns(*head_sum, output_head, n);
  } else if (!head_output_is_z) {
    // The top B rows of z, into output_head and onto the head sum.
    const Eigen::Index Zr = z.rows();
    // Copied column by column because the strides differ: with B = 4 and 8 rows in z, frame 1
    // moves from float 8 to float 4.
    for (Eigen::Index j = 0; j < n; ++j) std::copy_n(z.data() + j * Zr, B, output_head.data() + j * B);
    // A stride of B fits the head sum because, without head1x1, accumulator_rows sizes it to the
    // bottleneck.
    if (head_sum) activations::activation_kernels().add_block(head_sum->data(), B, z.data(), Zr, B, frames);
  }
}

// Same layer computation as process_fused, but with each intermediate signal in a block of its
// own, so a FiLM can modulate it before the next step reads it. conv.Process is given the input
// directly; process_fused instead finds it in the history.
void Layer::process_modulated(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int n) {
  const int B = bottleneck;
  // Dilated convolution of the (optionally modulated) input.
  if (conv_pre_film) {
    // The modulated input goes to the FiLM's own block, because the residual sum at the end still
    // needs the original input.
    conv_pre_film->Process(input, condition, n);
    conv.Process(conv_pre_film->output, n);
  } else {
    conv.Process(input, n);
  }
  if (conv_post_film) conv_post_film->Process_(conv.output, condition, n);

  // Conditioning mix.
  if (input_mixin_pre_film) {
    // The condition modulates itself here. Writing to a separate block keeps it unchanged for the
    // remaining FiLMs and for the layers that follow.
    input_mixin_pre_film->Process(condition, condition, n);
    input_mixin.process_(input_mixin_pre_film->output, n);
  } else {
    input_mixin.process_(condition, n);
  }
  if (input_mixin_post_film) input_mixin_post_film->Process_(input_mixin.output, condition, n);

  // Pre-activation sum, optionally modulated.
  z.leftCols(n) = conv.output.leftCols(n) + input_mixin.output.leftCols(n);
  if (activation_pre_film) activation_pre_film->Process_(z, condition, n);

  // Activation; the activated signal is all of z (NONE) or its top B rows.
  if (gating_mode == GatingMode::NONE) {
    activation->apply(z.leftCols(n));
    if (activation_post_film) activation_post_film->Process_(z, condition, n);
    if (layer1x1) layer1x1->process_(z, n);
  } else {
    if (gating_mode == GatingMode::GATED)
      gating_activation->apply(z, n);
    else
      blending_activation->apply(z, n);
    // Passing a view of the top B rows keeps the FiLM on the activated signal; z itself still has
    // 2B rows.
    if (activation_post_film) activation_post_film->Process_(z.topRows(B), condition, n);
    if (layer1x1) layer1x1->process_(z.topRows(B), n);
  }
  // Applied before the residual sum, so it modulates the 1x1 output and leaves the passed-on input
  // alone.
  if (layer1x1_post_film) layer1x1_post_film->Process_(layer1x1->output, condition, n);

  // Head output.
  if (head1x1) {
    if (gating_mode == GatingMode::NONE)
      head1x1->process_(z, n);
    else
      head1x1->process_(z.topRows(B), n);
    // Has to come before the copy below, which is what puts the result into output_head.
    if (head1x1_post_film) head1x1_post_film->Process_(head1x1->output, condition, n);
    output_head.leftCols(n) = head1x1->output.leftCols(n);
  } else if (!head_output_is_z) {
    output_head.leftCols(n) = z.block(0, 0, B, n);
  }

  // Residual output; without layer1x1 the input passes unchanged.
  if (layer1x1)
    output_next_layer.leftCols(n) = input.leftCols(n) + layer1x1->output.leftCols(n);
  else
    output_next_layer.leftCols(n) = input.leftCols(n);
}

// --- layer array ------------------------------------------------------------------

namespace {
// With bottleneck 8, an active head1x1 of 4 outputs gives a head sum of 4 rows, and an inactive
// one gives 8.
int accumulator_rows(const LayerArrayParams& p) { return p.head1x1.active ? p.head1x1.out_channels : p.bottleneck; }
}  // namespace

// Takes the two convolutions around the layers first, both with one group, then each layer in
// order, so the first problem met decides the message.
void LayerArray::check_params(const LayerArrayParams& p) {
  vek::detail::check_groups(p.input_size, p.channels, 1);
  vek::detail::check_groups(accumulator_rows(p), p.head_size, 1);
  for (size_t i = 0; i < p.dilations.size(); ++i) Layer::check_params(p, i);
}

LayerArray::LayerArray(const LayerArrayParams& p)
    : rechannel(p.input_size, p.channels, false, 1), head_input_channels(accumulator_rows(p)) {
  head_rechannel.set_size_(head_input_channels, p.head_size, p.head_kernel_size, p.head_bias, 1, 1);
  // Reserving the full count keeps the vector from relocating layers that are already built.
  layers.reserve(p.dilations.size());
  for (size_t i = 0; i < p.dilations.size(); ++i) layers.emplace_back(p, i);
  chained = !layers.empty();
  // A single layer that is not fused turns chaining off for the whole array, because a chained
  // layer reads its input from its history in place and process_modulated does not work that way.
  for (const Layer& layer : layers) chained = chained && layer.runs_fused();
}

void LayerArray::Process(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition, int n) {
  // Only the first n columns are ever read.
  head_inputs.leftCols(n).setZero();
  ProcessInner(layer_inputs, condition, n);
}

// Used for arrays after the first: the head sum starts from the preceding array's head output
// instead of zero. check_construction has made sure that its row count equals this array's
// accumulator rows.
void LayerArray::Process(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition,
                         const Eigen::MatrixXf& head_inputs_in, int n) {
  head_inputs.leftCols(n) = head_inputs_in.topRows(head_input_channels).leftCols(n);
  ProcessInner(layer_inputs, condition, n);
}

// Expects head_inputs to hold the starting head sum for the first n frames. Both branches add
// every layer to it and feed it to head_rechannel last; they differ in how the residual travels
// from layer to layer.
void LayerArray::ProcessInner(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition, int n) {
  rechannel.process_(layer_inputs, n);
  if (chained) {
    // Each layer writes its residual output straight into the next layer's
    // history, and the last one into layer_outputs.
    const Eigen::Index R = rechannel.output.rows();
    std::copy_n(rechannel.output.data(), R * n, layers.front().input_slot(n));
    for (size_t l = 0; l < layers.size(); ++l) {
      // With three layers, layer 0 writes into the history of layer 1, layer 1 into that of layer
      // 2, and layer 2 into layer_outputs. The layers must run in this order, since each one fills
      // the input of the next.
      float* next = l + 1 < layers.size() ? layers[l + 1].input_slot(n) : layer_outputs.data();
      layers[l].process_in_place(condition, head_inputs, next, n);
    }
    head_rechannel.Process(head_inputs, n);
    return;
  }
  const Eigen::MatrixXf* residual = &rechannel.output;
  for (Layer& layer : layers) {
    layer.process_into(*residual, condition, head_inputs, n);
    // The pointer stays valid because output_next_layer belongs to the layer and is not written
    // again before the next block.
    residual = &layer.output_next_layer;
  }
  layer_outputs.leftCols(n) = residual->leftCols(n);
  head_rechannel.Process(head_inputs, n);
}

// Counts past frames without the current one. Kernel size 3 with dilations 1 and 2 and a head
// kernel of 1 gives 2 + 4 + 0 = 6. The 64-bit cast comes before the product, so it cannot overflow
// an int.
int64_t LayerArray::get_receptive_field() const {
  int64_t field = 0;
  for (const Layer& layer : layers) field += static_cast<int64_t>(layer.conv.dilation) * (layer.conv.get_kernel_size() - 1);
  return field + head_rechannel.get_kernel_size() - 1;
}

// Reads the weights in signal order: rechannel, layers, head rechannel. The order is part of the
// weight format.
void LayerArray::set_weights_(weights_it& weights) {
  rechannel.set_weights_(weights);
  for (Layer& layer : layers) layer.set_weights_(weights);
  head_rechannel.set_weights_(weights);
}

int64_t LayerArray::get_num_weights() const {
  int64_t n = rechannel.get_num_weights() + head_rechannel.get_num_weights();
  for (const Layer& layer : layers) n += layer.get_num_weights();
  return n;
}

// Resizes the buffers first, then refreshes the packed weights of both outer convolutions and of
// each layer.
void LayerArray::SetMaxBufferSize(int max_frames) {
  BufferPlan::apply(*this, max_frames, "WaveNet layer array");
  rechannel.pack();
  head_rechannel.pack();
  for (Layer& layer : layers) layer.repack();
}

void LayerArray::plan_buffers(BufferPlan& plan) {
  rechannel.plan_buffers(plan);
  head_rechannel.plan_buffers(plan);
  for (Layer& layer : layers) layer.plan_buffers(plan);
  plan.matrix(layer_outputs, _get_channels(), 0, BufferPlan::Fill::Keep);
  plan.matrix(head_inputs, head_input_channels, 0, BufferPlan::Fill::Keep);
}

// --- post-stack head ----------------------------------------------------------------

void Head::check_params(const HeadParams& p) {
  if (p.kernel_sizes.empty()) throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
  for (size_t k = 0; k < p.kernel_sizes.size(); ++k) {
    if (p.kernel_sizes[k] < 1) throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
    if (!activations::Activation::get_activation(p.activation))
      throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
    const int in = k == 0 ? p.in_channels : p.channels;
    const int out = k + 1 == p.kernel_sizes.size() ? p.out_channels : p.channels;
    vek::detail::check_groups(in, out, 1);
  }
}

// Repeats check_params so that a head built on its own is validated too. Each convolution has a
// bias, dilation 1 and one group, which is what check_layout assumes when it counts the head.
Head::Head(const HeadParams& p) : in_channels(p.in_channels), out_channels(p.out_channels) {
  check_params(p);
  const size_t m = p.kernel_sizes.size();
  // Reserved up front so that convolutions already sized are not relocated while the vector grows.
  convs.reserve(m);
  for (size_t k = 0; k < m; ++k) {
    auto activation = activations::Activation::get_activation(p.activation);
    activations.push_back(std::move(activation));
    const int in = k == 0 ? in_channels : p.channels;
    const int out = k + 1 == m ? out_channels : p.channels;
    convs.emplace_back();
    convs.back().set_size_(in, out, p.kernel_sizes[k], true, 1, 1);
  }
}

// Activates before each convolution, in place: the caller's block is overwritten, and so is the
// output of each convolution but the last. That last output is the result and gets no activation
// after it.
void Head::process(Eigen::MatrixXf& input, int n) {
  Eigen::MatrixXf* x = &input;
  for (size_t k = 0; k < convs.size(); ++k) {
    // Covers rows * n floats in one run, so the activation sees the block as a single stretch and
    // not frame by frame.
    activations[k]->apply(x->data(), x->rows() * static_cast<int64_t>(n));
    convs[k].Process(*x, n);
    x = &convs[k].output;
  }
}

// Starts at 1 and so includes the current frame, unlike LayerArray::get_receptive_field; the
// WaveNet constructor subtracts that 1 again. Kernel sizes 3 and 5 give 1 + 2 + 4 = 7.
int64_t Head::receptive_field() const {
  int64_t field = 1;
  for (const Conv1D& conv : convs) field += conv.get_kernel_size() - 1;
  return field;
}

void Head::set_weights_(weights_it& weights) {
  for (Conv1D& conv : convs) conv.set_weights_(weights);
}

int64_t Head::get_num_weights() const {
  int64_t n = 0;
  for (const Conv1D& conv : convs) n += conv.get_num_weights();
  return n;
}

void Head::SetMaxBufferSize(int max_frames) {
  for (Conv1D& conv : convs) conv.SetMaxBufferSize(max_frames);
}

void Head::plan_buffers(BufferPlan& plan) {
  for (Conv1D& conv : convs) conv.plan_buffers(plan);
}

}  // namespace detail

// --- model --------------------------------------------------------------------------

namespace {

// Runs while the DSP base is being initialised, so an empty list is refused before
// check_construction calls params.back(), which needs at least one array.
int output_channels(const std::vector<LayerArrayParams>& arrays, bool with_head,
                    const std::optional<HeadParams>& head_params) {
  if (arrays.empty()) throw std::runtime_error("WaveNet requires at least one layer array");
  return with_head && head_params ? head_params->out_channels : arrays.back().head_size;
}

}  // namespace

void check_construction(int in_channels, const std::vector<LayerArrayParams>& params, bool with_head,
                        const std::optional<HeadParams>& head_params, const DSP* condition_dsp) {
  if (condition_dsp && condition_dsp->in_channels != in_channels)
    throw std::runtime_error("input channels of WaveNet (" + std::to_string(in_channels) +
                             ") don't match input channels of condition DSP (" +
                             std::to_string(condition_dsp->in_channels) + "!\n");
  if (with_head) {
    if (!head_params) throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
    // The head reads the scaled head output of the last array, so their row counts have to agree.
    if (head_params->in_channels != params.back().head_size)
      throw std::runtime_error("WaveNet head in_channels (" + std::to_string(head_params->in_channels) +
                               ") must match last layer array head_size (" + std::to_string(params.back().head_size) +
                               ")");
    detail::Head::check_params(*head_params);
  } else if (head_params) {
    throw std::runtime_error("WaveNet: head configuration provided but with_head is false");
  }

  // Without a condition model the input itself is the conditioning signal.
  const int condition_rows = condition_dsp ? condition_dsp->out_channels : in_channels;
  for (size_t i = 0; i < params.size(); ++i) {
    const LayerArrayParams& p = params[i];
    if (condition_dsp && p.condition_size != condition_dsp->out_channels)
      throw std::runtime_error("condition_size of layer " + std::to_string(i) + " (" +
                               std::to_string(p.condition_size) + ") doesn't match output channels of condition DSP (" +
                               std::to_string(condition_dsp->out_channels) + "!\n");
    detail::LayerArray::check_params(p);
    // An array takes the residual of the one before as input and continues its head sum. If array
    // 0 has 16 channels and head_size 8, array 1 needs input_size 16, 8 channels and, without
    // head1x1, a bottleneck of 8.
    if (i > 0 && p.channels != params[i - 1].head_size)
      throw std::runtime_error("channels of layer " + std::to_string(i) + " (" + std::to_string(p.channels) +
                               ") doesn't match head_size of preceding layer (" +
                               std::to_string(params[i - 1].head_size) + "!\n");
    // Row counts that the blocks handed between the parts must agree on;
    // a file that breaks one would otherwise be read outside its matrices.
    const std::string array = "WaveNet: layer array " + std::to_string(i);
    if (p.condition_size != condition_rows)
      throw std::runtime_error(array + " condition_size (" + std::to_string(p.condition_size) +
                               ") doesn't match the conditioning signal's channels (" +
                               std::to_string(condition_rows) + ")");
    if (i == 0 && p.input_size != in_channels)
      throw std::runtime_error(array + " input_size (" + std::to_string(p.input_size) +
                               ") doesn't match the input channels (" + std::to_string(in_channels) + ")");
    if (i > 0 && p.input_size != params[i - 1].channels)
      throw std::runtime_error(array + " input_size (" + std::to_string(p.input_size) +
                               ") doesn't match channels of layer array " + std::to_string(i - 1) + " (" +
                               std::to_string(params[i - 1].channels) + ")");
    if (i > 0 && detail::accumulator_rows(p) != params[i - 1].head_size)
      throw std::runtime_error(array + " head accumulator rows (" +
                               std::to_string(detail::accumulator_rows(p)) +
                               ") don't match head_size of layer array " + std::to_string(i - 1) + " (" +
                               std::to_string(params[i - 1].head_size) + ")");
  }
}

// The order matters: limits and work are checked before the parts are built, the parts exist
// before the weights are streamed into them, and the prewarm is summed from the finished parts. If
// a step throws, the members built so far are released and no model is left behind.
WaveNet::WaveNet(int in_channels_, const std::vector<LayerArrayParams>& params, float head_scale_, bool with_head,
                 std::optional<HeadParams> head_params, std::vector<float> weights,
                 std::unique_ptr<DSP> condition_dsp_, double expected_sample_rate_)
    : DSP(in_channels_, output_channels(params, with_head, head_params), expected_sample_rate_),
      condition_dsp(std::move(condition_dsp_)),
      head_scale(head_scale_) {
  // Refuses what cannot be built (check_construction) and a short weight
  // list before anything of the layout's size is allocated.
  check_layout(in_channels, params, with_head, head_params, condition_dsp.get(), weights.size());
  // A prewarm within the sample cap can still take hours through thousands of
  // layers or a costly condition model.
  const LayoutWork work = layout_work(in_channels, params, with_head, head_params, condition_dsp.get());
  common::check_prewarm_work("WaveNet", work.prewarm_samples, work.work_per_frame);
  work_per_frame = work.work_per_frame;
  if (with_head) head = std::make_unique<detail::Head>(*head_params);
  layer_arrays.reserve(params.size());
  for (const LayerArrayParams& p : params) layer_arrays.emplace_back(p);

  set_weights_(weights);

  // In 64 bits; check_layout bounded the sum far below the int range.
  int64_t samples = condition_dsp ? condition_dsp->GetPrewarmSamples() : 1;
  // Kernel size 3 with dilations 1, 2 and 4 and a head kernel of 1 adds 14 to the starting 1,
  // giving 15. A post-stack head with one kernel of 16 has a receptive field of 16 and adds 15
  // more. layout_work reaches the same total from the records.
  for (const detail::LayerArray& array : layer_arrays) samples += array.get_receptive_field();
  if (head) samples += head->receptive_field() - 1;
  prewarm_samples = static_cast<int>(samples);

  // Sized here so that process can cut a long block into pieces without allocating.
  piece_inputs.resize(in_channels);
  piece_outputs.resize(out_channels);
}

void WaveNet::set_weights_(std::vector<float>& weights) {
  // Starts at 1 for the head scale, which no part counts.
  int64_t needed = 1;
  for (const detail::LayerArray& array : layer_arrays) needed += array.get_num_weights();
  if (head) needed += head->get_num_weights();
  // Tested before reading, because the parts take their values through a shared iterator that must
  // not pass the end of the list.
  if (static_cast<int64_t>(weights.size()) < needed)
    throw std::runtime_error("Weight mismatch: provided " + std::to_string(weights.size()) +
                             " weights, but the model expects more.");
  auto it = weights.begin();
  for (detail::LayerArray& array : layer_arrays) array.set_weights_(it);
  if (head) head->set_weights_(it);
  // The head scale is the last value, after the layer arrays and the post-stack head.
  head_scale = *it++;
  // Leftover values mean the list belongs to another layout. The weights are already assigned when
  // this throws, but in the constructor the unfinished model is discarded with the exception.
  if (it != weights.end())
    throw std::runtime_error("Weight mismatch: assigned " + std::to_string(it - weights.begin()) + " weights, but " +
                             std::to_string(weights.size()) + " were provided.");
}

void WaveNet::SetPrewarmOnReset(bool value) {
  DSP::SetPrewarmOnReset(value);
  if (condition_dsp) condition_dsp->SetPrewarmOnReset(value);
}

// The layers keep nothing but input histories of limited length and feed no output back, so a
// non-finite value leaves them once the look-back has passed. The nested condition model gets the
// call because its state may behave differently.
void WaveNet::RestartNonFiniteState() {
  if (condition_dsp) condition_dsp->RestartNonFiniteState();
}

// Walked up to three times during one resize: to count, to stage and to commit. It must name the
// same buffers on each walk, so it may not depend on anything that changes between them.
void WaveNet::plan_buffers(BufferPlan& plan) {
  using Fill = BufferPlan::Fill;
  const int dim = _get_condition_dim();
  plan.matrix(condition_input, dim, 0, Fill::Keep);
  plan.matrix(condition_output, condition_dsp ? condition_dsp->out_channels : dim, 0, Fill::Keep);
  for (detail::LayerArray& array : layer_arrays) array.plan_buffers(plan);
  if (head) {
    head->plan_buffers(plan);
    plan.matrix(head_input, head->in_channels, 0, Fill::Keep);
  }
}

// Makes the counting walk alone, so a caller can learn whether a size would be refused without
// changing the model.
void WaveNet::check_buffer_size(int max_frames) {
  BufferPlan plan(max_frames);
  count_and_check(plan);
}

void WaveNet::count_and_check(BufferPlan& plan) {
  plan_buffers(plan);
  // The channel buffers around the condition model are plain vectors outside the plan, so their
  // rows are added by hand: one channel in and one out add 2.
  const int condition_rows = condition_dsp ? _get_condition_dim() + condition_dsp->out_channels : 0;
  check_block_buffer_floats(plan.rows_per_frame() + condition_rows, plan.frames(), "WaveNet");
}

// Works in three phases so that a failure leaves the old buffers in place: count, stage and
// commit. The new vectors are built in locals and swapped in at the end, and the locals then
// release the old ones.
void WaveNet::SetMaxBufferSize(int max_frames) {
  // Count and check: nothing is allocated yet.
  BufferPlan plan(max_frames);
  count_and_check(plan);
  const int dim = _get_condition_dim();

  // Stage: every new buffer aside; a failure here frees them and changes nothing.
  StagedBufferSize base = _stage_buffer_size(max_frames);
  plan.begin_stage();
  plan_buffers(plan);
  std::vector<std::vector<float>> condition_in, condition_out;
  std::vector<float*> in_pointers, out_pointers;
  if (condition_dsp) {
    const auto frames = static_cast<size_t>(max_frames);
    condition_in.assign(static_cast<size_t>(dim), std::vector<float>(frames, 0.0f));
    condition_out.assign(static_cast<size_t>(condition_dsp->out_channels), std::vector<float>(frames, 0.0f));
    // The pointers are taken once the outer vector has its final size. Swapping the outer vectors
    // later does not move the inner buffers, so the pointers stay valid.
    for (auto& buffer : condition_in) in_pointers.push_back(buffer.data());
    for (auto& buffer : condition_out) out_pointers.push_back(buffer.data());
    // Takes effect completely or not at all itself; the last step that can fail.
    condition_dsp->SetMaxBufferSize(max_frames);
  }

  // Commit: swaps and stores only.
  _commit_buffer_size(base);
  // From here on no step is expected to fail, which is why the condition model was resized just
  // before: a throw from it would still find the model unchanged.
  plan.begin_commit();
  plan_buffers(plan);
  if (condition_dsp) {
    condition_dsp_input_buffers.swap(condition_in);
    condition_dsp_output_buffers.swap(condition_out);
    condition_dsp_input_pointers.swap(in_pointers);
    condition_dsp_output_pointers.swap(out_pointers);
  }
}

void WaveNet::_set_condition_array(const float* const* input, int n) {
  for (int c = 0; c < in_channels; ++c)
    condition_input.row(c).head(n) = Eigen::Map<const Eigen::RowVectorXf>(input[c], n);
}

void WaveNet::_process_condition(int n) {
  if (condition_dsp) {
    // The matrices hold a frame per column, so the samples of one channel are not adjacent. They
    // are copied into one contiguous buffer per channel for the condition model and gathered back
    // into rows afterwards.
    for (int r = 0; r < _get_condition_dim(); ++r)
      Eigen::Map<Eigen::RowVectorXf>(condition_dsp_input_buffers[r].data(), n) = condition_input.row(r).head(n);
    condition_dsp->process(condition_dsp_input_pointers.data(), condition_dsp_output_pointers.data(), n);
    for (int o = 0; o < condition_dsp->out_channels; ++o)
      condition_output.row(o).head(n) = Eigen::Map<const Eigen::RowVectorXf>(condition_dsp_output_buffers[o].data(), n);
  } else {
    condition_output.leftCols(n) = condition_input.leftCols(n);
  }
}

// Handles at most max_buffer_size frames, since the blocks have no more columns; process does the
// splitting.
void WaveNet::process_block(const float* const* input, float* const* output, int n) {
  _set_condition_array(input, n);
  _process_condition(n);
  // The first array takes the plain input as its signal and the condition output as its
  // conditioning. Later arrays take the residual and the head output of the array before them, so
  // they have to run in order.
  layer_arrays[0].Process(condition_input, condition_output, n);
  for (size_t i = 1; i < layer_arrays.size(); ++i)
    layer_arrays[i].Process(layer_arrays[i - 1].layer_outputs, condition_output, layer_arrays[i - 1].GetHeadOutputs(),
                            n);
  const Eigen::MatrixXf& last = layer_arrays.back().GetHeadOutputs();
  if (head) {
    // The scale goes in before the head's first activation; because that is nonlinear, scaling the
    // result instead would sound different. The copy also keeps Head::process from overwriting the
    // last array's head output.
    head_input.leftCols(n) = head_scale * last.topRows(head->in_channels).leftCols(n);
    head->process(head_input, n);
    const Eigen::MatrixXf& result = head->output();
    for (int c = 0; c < out_channels; ++c) Eigen::Map<Eigen::RowVectorXf>(output[c], n) = result.row(c).head(n);
  } else {
    for (int c = 0; c < out_channels; ++c) Eigen::Map<Eigen::RowVectorXf>(output[c], n) = head_scale * last.row(c).head(n);
  }
}

void WaveNet::process(const float* const* input, float* const* output, int num_frames) {
  if (num_frames <= 0) return;
  // No buffers exist before SetMaxBufferSize, so the output is filled with zeros and the state is
  // left alone. This also protects the loop below, whose step would otherwise be 0.
  if (max_buffer_size <= 0) {
    for (int c = 0; c < out_channels; ++c) std::fill(output[c], output[c] + num_frames, 0.0f);
    return;
  }
  if (num_frames <= max_buffer_size) {
    process_block(input, output, num_frames);
    return;
  }
  // With a limit of 512, a call of 1200 frames runs as pieces of 512, 512 and 176 at offsets 0,
  // 512 and 1024. The histories carry on from one piece to the next.
  for (int offset = 0; offset < num_frames; offset += max_buffer_size) {
    const int n = std::min(max_buffer_size, num_frames - offset);
    for (int c = 0; c < in_channels; ++c) piece_inputs[c] = input[c] + offset;
    for (int c = 0; c < out_channels; ++c) piece_outputs[c] = output[c] + offset;
    process_block(piece_inputs.data(), piece_outputs.data(), n);
  }
}

// Usable once: the condition model is moved into the new WaveNet and the head parameters are taken
// out, so a second call would start without them.
std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, double expected_sample_rate) {
  std::optional<HeadParams> head = std::move(head_params);
  // Moving from an optional leaves it engaged with a moved-from value, so it is emptied
  // explicitly.
  head_params.reset();
  return std::make_unique<WaveNet>(in_channels, layer_array_params, head_scale, with_head, std::move(head),
                                   std::move(weights), std::move(condition_dsp), expected_sample_rate);
}

// --- architecture entry -------------------------------------------------------------

const std::string SLIMMABLE_METHOD = "slice_channels_uniform";

// Picks the implementation in a fixed order: the slimmable form, then the a2_fast form for a
// matching shape, then the general WaveNet. The first layer entry that names a slimmable method
// decides, either by handing the configuration over or by throwing for an unknown method.
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate) {
  if (config.is_object()) {
    const auto layers = config.find("layers");
    if (layers != config.end() && layers->is_array()) {
      for (const nlohmann::json& entry : *layers) {
        if (!entry.is_object()) continue;
        const auto slimmable = entry.find("slimmable");
        if (slimmable == entry.end() || !slimmable->is_object()) continue;
        const std::string method = slimmable->value("method", std::string());
        if (method == SLIMMABLE_METHOD) return slimmable_wavenet::create_config(config, expected_sample_rate);
        // A missing or empty method is no error; the search goes on with the next entry.
        if (!method.empty())
          throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
      }
    }
  }
  int channels = 0;
  if (a2_fast::is_a2_shape(config, &channels)) return a2_fast::create_a2_fast_config(config, expected_sample_rate);
  return std::make_unique<WaveNetConfig>(parse_config_json(config, expected_sample_rate));
}

namespace {
// The constructor of this object runs during static initialisation and registers create_config
// under the architecture name, so no explicit call is needed.
const ConfigParserRegistration registration("WaveNet", create_config);
}  // namespace

}  // namespace wavenet
}  // namespace vek
