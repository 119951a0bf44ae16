/*
 * Derives from the parameter records alone how many weights, stored floats, history floats,
 * prewarm samples and buffer rows a layout needs, and throws when a total passes its cap.
 * check_layout walks the layer arrays and the optional head, turns each convolution into a Block
 * through conv_block and sums the blocks in saturating Counts; the totals are compared after the
 * walk. layout_work repeats the walk to price one frame in multiply-adds and relies on the bounds
 * check_layout has already enforced. Both walks mirror the members that Layer, LayerArray and Head
 * build in model.cpp, so a part added there has to be counted in both.
 */
#include "core/wavenet/layout_check.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "common/LoadWork.h"
#include "core/wavenet/model.h"

namespace vek::wavenet {

namespace {

// A count that saturates instead of overflowing; negative inputs count as 0.
struct Count {
  uint64_t v = 0;
  // Doubles as the mark of a saturated sum: further additions leave it at this value, so a later
  // cap comparison still refuses the layout.
  static constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  Count() = default;
  // The clamp keeps a kernel size of 0 from turning its look-back of -1 into a huge unsigned
  // number. The implicit conversion lets plain integers join an expression such as Count(R) *
  // lookback * 2.
  Count(int64_t x) : v(x > 0 ? uint64_t(x) : 0) {}  // NOLINT: implicit on purpose
  friend Count operator+(Count a, Count b) {
    Count r;
    r.v = a.v > kMax - b.v ? kMax : a.v + b.v;
    return r;
  }
  friend Count operator*(Count a, Count b) {
    Count r;
    // Division finds the overflow before the product is formed, and the zero test comes first
    // because kMax / a.v would otherwise divide by zero. With a = 2^40 and b = 2^30, kMax / a is
    // 2^24 - 1, which is below b, so the result is kMax.
    r.v = (a.v != 0 && b.v > kMax / a.v) ? kMax : a.v * b.v;
    return r;
  }
  Count& operator+=(Count b) { return *this = *this + b; }
  // A value equal to the cap passes. The cap is converted to unsigned, so it must not be negative.
  bool above(int64_t cap) const { return v > uint64_t(cap); }
};

std::string count_text(Count c) { return c.v == Count::kMax ? std::string("more than 2^64") : std::to_string(c.v); }

// Tests the upper bound alone: zero and negative values pass here and are left to
// check_construction.
void check_channels(const std::string& where, const char* key, int value) {
  if (value > kMaxChannels)
    throw std::runtime_error(where + "\"" + key + "\" (" + std::to_string(value) + ") is above the limit of " +
                             std::to_string(kMaxChannels));
}

// Weights and stored floats of one convolution of `taps` taps (a 1x1
// convolution has one), as Conv1D and Conv1x1 store it: depthwise when
// in = groups = out, else one dense matrix per tap, a grouped one with zeros
// outside its groups (its file streams 1/groups of the matrix). The dense
// matrix counts once per copy the model holds or makes of it (`copies`: the
// matrix, its packed form, the packed form of a fused layer pass, the
// stacked taps a packing goes through).
struct Block {
  Count weights, stored;
};

// With 8 inputs, 16 outputs, 3 taps, a bias and 4 copies, the dense matrix has 384 floats, giving
// 400 weights and 1552 stored floats. Two groups lower the weights to 192 + 16 = 208 and leave the
// stored count as it is.
Block conv_block(int64_t in, int64_t out, int64_t taps, int64_t groups, bool bias, int copies) {
  Block b;
  const Count t(taps), i(in), o(out);
  if (in == groups && out == groups) {
    b.weights = i * t;
    b.stored = i * t;
  } else {
    const Count dense = o * i * t;
    b.weights = dense;
    // Group counts of 0 or below skip the division, which would otherwise divide by zero or by a
    // huge unsigned value.
    if (groups > 1) b.weights.v /= uint64_t(groups);
    b.stored = dense * Count(copies);
  }
  if (bias) {
    b.weights += o;
    b.stored += o;
  }
  return b;
}

}  // namespace

// Example: one array with input and condition size 1, 8 channels, bottleneck 8, one ungated layer
// (kernel 3, dilation 2, layer1x1 with one group) and a head rechannel to 1 row with kernel 1 and
// no bias. The weights are 1 + 8 + 200 + 8 + 72 + 8 = 297, the prewarm is 1 + 4 = 5 and the
// history is 8 * 4 * 2 = 64 floats.
int64_t check_layout(int in_channels, const std::vector<LayerArrayParams>& params, bool with_head,
                     const std::optional<HeadParams>& head_params, DSP* condition_dsp, size_t weight_count) {
  check_channels("WaveNet config: ", "in_channels", in_channels);
  Count weights = 1;  // the head scale
  Count stored, history, rows;
  Count prewarm = condition_dsp ? Count(condition_dsp->GetPrewarmSamples()) : Count(1);
  const int condition_rows = condition_dsp ? condition_dsp->out_channels : in_channels;
  // Rows of the conditioning signal before and after the nested condition model; without one, both
  // have in_channels rows.
  rows += Count(in_channels) + Count(condition_rows);

  auto add = [&](const Block& b) {
    weights += b.weights;
    stored += b.stored;
  };

  for (size_t a = 0; a < params.size(); ++a) {
    const LayerArrayParams& p = params[a];
    const std::string where = "WaveNet: layer array " + std::to_string(a) + ": ";
    check_channels(where, "input_size", p.input_size);
    check_channels(where, "condition_size", p.condition_size);
    check_channels(where, "channels", p.channels);
    check_channels(where, "bottleneck", p.bottleneck);
    check_channels(where, "head_size", p.head_size);
    if (p.head1x1.active) check_channels(where, "head1x1.out_channels", p.head1x1.out_channels);

    const int R = p.channels, B = p.bottleneck, K = p.condition_size, H = p.head1x1.out_channels;
    // Rows that each layer adds to the head sum, the same choice as accumulator_rows in model.cpp.
    const int A = p.head1x1.active ? H : B;
    add(conv_block(p.input_size, R, 1, 1, false, 2));  // rechannel
    rows += Count(R) * 2 + Count(A);                 // rechannel output, array output, head accumulator

    // Stops at the shorter list, so both lists are indexed within their range.
    for (size_t l = 0; l < p.dilations.size() && l < p.kernel_sizes.size(); ++l) {
      // A gated or blended layer needs a second half of rows for its secondary activation, so a
      // bottleneck of 8 gives 16 rows.
      const int64_t Z = p.gating_modes.size() > l && p.gating_modes[l] != GatingMode::NONE ? 2 * int64_t(B) : B;
      const int taps = p.kernel_sizes[l];
      // A convolution without taps has no weight matrix and reports no
      // channels, so the layer around it would read rows that do not exist.
      if (taps < 1)
        throw std::runtime_error(where + "layer " + std::to_string(l) + ": the kernel size (" + std::to_string(taps) +
                                 ") must be at least 1");
      // Dilation 512 with kernel size 3 looks back 512 * 2 = 1024 frames.
      const Count lookback = Count(p.dilations[l]) * Count(int64_t(taps) - 1);
      if (lookback.above(kMaxLookback))
        throw std::runtime_error(where + "layer " + std::to_string(l) + ": the look-back of \"dilations\" " +
                                 std::to_string(p.dilations[l]) + " with kernel size " + std::to_string(taps) +
                                 " is " + count_text(lookback) + " frames, above the limit of " +
                                 std::to_string(kMaxLookback));
      prewarm += lookback;
      history += Count(R) * lookback * 2;
      // Group counts and bias flags follow the Layer constructor: the dilated convolution has a
      // bias, the mixin has none. If they drift apart, the count here no longer agrees with
      // Layer::get_num_weights.
      add(conv_block(R, Z, taps, p.groups_input, true, 4));
      add(conv_block(K, Z, 1, p.groups_input_mixin, false, 4));
      // conv output, its history and stacked taps, mixin output, z, residual output, head output
      rows += Count(Z) * 3 + Count(R) * (Count(taps) + 2) + Count(std::max(A, B)) + Count(B);
      if (p.layer1x1.active) {
        add(conv_block(B, R, 1, p.layer1x1.groups, true, 4));
        rows += Count(R);
      }
      if (p.head1x1.active) {
        add(conv_block(B, H, 1, p.head1x1.groups, true, 2));
        rows += Count(H);
      }
      // Each FiLM is paired with the row count of the signal it modulates; 0 stands for a signal
      // that does not exist because its 1x1 is inactive.
      const std::pair<const _FiLMParams*, int64_t> films[] = {
          {&p.conv_pre_film, R},         {&p.conv_post_film, Z},        {&p.input_mixin_pre_film, K},
          {&p.input_mixin_post_film, Z}, {&p.activation_pre_film, Z},   {&p.activation_post_film, B},
          {&p.layer1x1_post_film, p.layer1x1.active ? R : 0}, {&p.head1x1_post_film, p.head1x1.active ? H : 0}};
      for (const auto& [film, d] : films) {
        if (!film->active || d == 0) continue;
        // With a shift the convolution yields scale rows and offset rows, so 16 signal rows take
        // 32 outputs.
        const int64_t out = film->shift ? 2 * d : d;
        add(conv_block(K, out, 1, film->groups, true, 2));
        rows += Count(out) + Count(d);
      }
    }
    add(conv_block(A, p.head_size, p.head_kernel_size, 1, p.head_bias, 3));  // head rechannel
    const Count head_lookback = Count(int64_t(p.head_kernel_size) - 1);
    prewarm += head_lookback;
    history += Count(A) * head_lookback * 2;
    rows += Count(p.head_size) + Count(A) * (Count(p.head_kernel_size) + 1);
  }

  // A head flag without parameters, or parameters without the flag, adds nothing here and is
  // refused by check_construction below.
  if (with_head && head_params) {
    const HeadParams& h = *head_params;
    check_channels("WaveNet config: head: ", "channels", h.channels);
    check_channels("WaveNet config: head: ", "out_channels", h.out_channels);
    for (size_t k = 0; k < h.kernel_sizes.size(); ++k) {
      // The head is a chain from in_channels through channels to out_channels; a single kernel
      // goes straight from in_channels to out_channels.
      const int in = k == 0 ? h.in_channels : h.channels;
      const int out = k + 1 == h.kernel_sizes.size() ? h.out_channels : h.channels;
      const Count lookback = Count(int64_t(h.kernel_sizes[k]) - 1);
      if (lookback.above(kMaxLookback))
        throw std::runtime_error("WaveNet config: head: \"kernel_sizes\" entry " + std::to_string(h.kernel_sizes[k]) +
                                 " is above the limit of " + std::to_string(kMaxLookback + 1) + " taps");
      add(conv_block(in, out, h.kernel_sizes[k], 1, true, 3));
      prewarm += lookback;
      history += Count(in) * lookback * 2;
      rows += Count(in) * (Count(h.kernel_sizes[k]) + 2) + Count(out);
    }
  }

  if (prewarm.above(kMaxPrewarmSamples))
    throw std::runtime_error("WaveNet: the layout's look-backs add up to " + count_text(prewarm) +
                             " prewarm samples, above the limit of " + std::to_string(kMaxPrewarmSamples));
  if (history.above(kMaxHistoryFloats))
    throw std::runtime_error("WaveNet: the convolution histories would hold " + count_text(history) +
                             " floats, above the limit of " + std::to_string(kMaxHistoryFloats));
  check_construction(in_channels, params, with_head, head_params, condition_dsp);
  // Catches a list that is too short. One that is too long passes here and is refused by
  // WaveNet::set_weights_ once the weights have been assigned.
  if (weights.v > uint64_t(weight_count))
    throw std::runtime_error("Weight mismatch: provided " + std::to_string(weight_count) +
                             " weights, but the model expects more.");
  if (stored.above(kMaxParameterFloats))
    throw std::runtime_error("WaveNet: the weight matrices would hold " + count_text(stored) +
                             " floats (grouped convolutions stored dense, with their packed copies), above the "
                             "limit of " +
                             std::to_string(kMaxParameterFloats));
  if (rows.above(kMaxRowsPerFrame))
    throw std::runtime_error("WaveNet: the block buffers would need " + count_text(rows) +
                             " rows, above the limit of " + std::to_string(kMaxRowsPerFrame));
  return int64_t(weights.v);
}

}  // namespace vek::wavenet

namespace vek::wavenet {

LayoutWork layout_work(int in_channels, const std::vector<LayerArrayParams>& params, bool with_head,
                       const std::optional<HeadParams>& head_params, DSP* condition_dsp) {
  using common::work_add;
  using common::work_mul;
  // Multiply-adds of a convolution per frame: depthwise when in = groups = out.
  auto conv = [](int64_t in, int64_t out, int64_t taps, int64_t groups, bool bias) {
    // Groups do not lower the price outside the depthwise case: 8 to 16 channels with 3 taps and 2
    // groups still costs 384 products, since the matrix is stored dense.
    const int64_t products = (in == groups && out == groups) ? work_mul(in, taps) : work_mul(work_mul(in, out), taps);
    return work_add(products, bias ? out : 0);
  };
  LayoutWork w;
  w.prewarm_samples = condition_dsp ? condition_dsp->GetPrewarmSamples() : 1;
  int64_t work = condition_dsp ? condition_dsp->GetWorkPerFrame() : 0;
  (void)in_channels;
  for (const LayerArrayParams& p : params) {
    const int64_t R = p.channels, B = p.bottleneck, K = p.condition_size, H = p.head1x1.out_channels;
    const int64_t A = p.head1x1.active ? H : B;
    work = work_add(work, conv(p.input_size, R, 1, 1, false));
    for (size_t l = 0; l < p.dilations.size() && l < p.kernel_sizes.size(); ++l) {
      const bool two_halves = p.gating_modes.size() > l && p.gating_modes[l] != GatingMode::NONE;
      const int64_t Z = two_halves ? 2 * B : B;
      const int64_t taps = p.kernel_sizes[l];
      w.prewarm_samples = work_add(w.prewarm_samples, work_mul(p.dilations[l], taps - 1));
      // Activation cost follows the rows of z, so a gated layer pays for both of its halves.
      int64_t layer = common::kLayerWork + work_mul(Z, common::kActivationWork);
      layer = work_add(layer, conv(R, Z, taps, p.groups_input, true));
      layer = work_add(layer, conv(K, Z, 1, p.groups_input_mixin, false));
      if (p.layer1x1.active) layer = work_add(layer, conv(B, R, 1, p.layer1x1.groups, true));
      if (p.head1x1.active) layer = work_add(layer, conv(B, H, 1, p.head1x1.groups, true));
      const std::pair<const _FiLMParams*, int64_t> films[] = {
          {&p.conv_pre_film, R},         {&p.conv_post_film, Z},        {&p.input_mixin_pre_film, K},
          {&p.input_mixin_post_film, Z}, {&p.activation_pre_film, Z},   {&p.activation_post_film, B},
          {&p.layer1x1_post_film, p.layer1x1.active ? R : 0}, {&p.head1x1_post_film, p.head1x1.active ? H : 0}};
      for (const auto& [film, d] : films) {
        if (film->active && d != 0) layer = work_add(layer, conv(K, film->shift ? 2 * d : d, 1, film->groups, true));
      }
      work = work_add(work, layer);
    }
    work = work_add(work, conv(A, p.head_size, p.head_kernel_size, 1, p.head_bias));
    w.prewarm_samples = work_add(w.prewarm_samples, int64_t(p.head_kernel_size) - 1);
  }
  if (with_head && head_params) {
    const HeadParams& h = *head_params;
    for (size_t k = 0; k < h.kernel_sizes.size(); ++k) {
      const int64_t in = k == 0 ? h.in_channels : h.channels;
      const int64_t out = k + 1 == h.kernel_sizes.size() ? h.out_channels : h.channels;
      // Priced on the input width because Head::process activates the input of each convolution,
      // not its output.
      work = work_add(work, common::kLayerWork + work_mul(in, common::kActivationWork));
      work = work_add(work, conv(in, out, h.kernel_sizes[k], 1, true));
      w.prewarm_samples = work_add(w.prewarm_samples, int64_t(h.kernel_sizes[k]) - 1);
    }
  }
  w.work_per_frame = work;
  return w;
}

}  // namespace vek::wavenet
