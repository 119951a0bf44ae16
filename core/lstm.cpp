#include "core/lstm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/JsonNumbers.h"
#include "common/LoadWork.h"
#include "core/activations.h"
#include "core/lstm_kernels.h"
#include "common/KernelIsa.h"
#include "common/FastMath.h"
#include "common/GateProduct.h"

namespace vek::lstm {

namespace {

// A 32-bit int by the JSON library's number conversion (floats truncate,
// booleans are 0 and 1), refusing values the conversion would wrap.
// Caps on what a file may ask for; see the LSTM constructor.
constexpr int kMaxLayers = 1024;
constexpr int kMaxWidth = 1 << 16;

int read_int(const char* key, const nlohmann::json& value) { return common::json_int(value, key, "LSTM config: "); }

int required_int(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) (void)config[key];  // type error for keyed access on a non-object
  return read_int(key, config.at(key));
}

int optional_int(const nlohmann::json& config, const char* key, int fallback) {
  auto it = config.find(key);
  return it == config.end() ? fallback : read_int(key, *it);
}

// a * b + c in 64 bits; false on overflow.
bool muladd(int64_t a, int64_t b, int64_t c, int64_t& out) {
  int64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, &out);
}

// The next n floats of the stream; throws when fewer are left.
std::span<const float> take(std::span<const float>& weights, int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > weights.size()) {
    throw std::runtime_error("LSTM weights: the list ends early (" + std::to_string(n) + " more needed, " +
                             std::to_string(weights.size()) + " left)");
  }
  std::span<const float> front = weights.first(static_cast<size_t>(n));
  weights = weights.subspan(static_cast<size_t>(n));
  return front;
}

// Matrix streamed row by row, held column by column.
void read_rows(Eigen::MatrixXf& m, std::span<const float>& weights) {
  const std::span<const float> values = take(weights, m.rows() * m.cols());
  size_t k = 0;
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < m.cols(); ++c) m(r, c) = values[k++];
  }
}

void read_vector(Eigen::Ref<Eigen::VectorXf> v, std::span<const float>& weights) {
  const std::span<const float> values = take(weights, v.size());
  for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = values[static_cast<size_t>(i)];
}

}  // namespace

LSTMConfig parse_config_json(const nlohmann::json& config) {
  LSTMConfig parsed;
  parsed.num_layers = required_int(config, "num_layers");
  parsed.input_size = required_int(config, "input_size");
  parsed.hidden_size = required_int(config, "hidden_size");
  parsed.in_channels = optional_int(config, "in_channels", 1);
  parsed.out_channels = optional_int(config, "out_channels", 1);
  return parsed;
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
  return std::make_unique<LSTMConfig>(parse_config_json(config));
}

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double sample_rate) {
  return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights, sample_rate);
}

int64_t weight_count(int num_layers, int input_size, int hidden_size, int out_channels) {
  // Layer l reads 4H (I_l + H) + 6H; every layer after the first has I_l = H.
  const int64_t h = hidden_size;
  int64_t total = 0;
  if (num_layers > 0) {
    int64_t first = 0, later = 0;
    if (!muladd(4 * h, int64_t(input_size) + h, 6 * h, first) || !muladd(4 * h, 2 * h, 6 * h, later) ||
        !muladd(later, int64_t(num_layers) - 1, first, total)) {
      return -1;
    }
  }
  int64_t head = 0;
  if (!muladd(out_channels, h + 1, 0, head) || __builtin_add_overflow(total, head, &total)) return -1;
  return total;
}

namespace {
const ConfigParserRegistration registration("LSTM", create_config);
}  // namespace

// --- cell -----------------------------------------------------------------------------

namespace {

// The exact activations (not the registry's entries, which a host may switch
// to the fast tanh or a table).
activations::ActivationSigmoid exact_sigmoid;
activations::ActivationTanh exact_tanh;

// One step of a cell with the exact S and T: z = W xh + b, then the gates
// and the new c and h. The fixed-size steps below inline this with constant
// sizes. (The fast steps are in core/lstm_kernels.cpp.)
VEK_ALWAYS_INLINE void exact_cell_step(const float* __restrict w, const float* __restrict b, float* __restrict xh,
                                       float* __restrict z, float* __restrict c, int I, int H) {
  Ravlin::detail::GateProduct(w, xh, b, z, size_t(4 * H), size_t(I + H));
  float* h = xh + I;
  // The exact S and T of the activations, on whole gate blocks.
  exact_sigmoid.apply(z, 2 * H);      // i, f
  exact_tanh.apply(z + 2 * H, H);     // g
  exact_sigmoid.apply(z + 3 * H, H);  // o
  for (int j = 0; j < H; ++j) c[j] = std::fma(c[j], z[H + j], z[j] * z[2 * H + j]);
  for (int j = 0; j < H; ++j) h[j] = c[j];
  exact_tanh.apply(h, H);
  for (int j = 0; j < H; ++j) h[j] = z[3 * H + j] * h[j];
}

template <int I, int H>
void fixed_step(const float* w, const float* b, float* xh, float* z, float* c, int, int) {
  exact_cell_step(w, b, xh, z, c, I, H);
}

void general_step(const float* w, const float* b, float* xh, float* z, float* c, int I, int H) {
  exact_cell_step(w, b, xh, z, c, I, H);
}

}  // namespace

LSTMCell::LSTMCell(int input_size, int hidden_size, std::span<const float>& weights)
    : _input_size(input_size), _hidden_size(hidden_size) {
  if (input_size < 0 || hidden_size < 0) throw std::runtime_error("LSTM cell: negative size");
  const int64_t h = hidden_size;
  int64_t needed = 0;
  if (!muladd(4 * h, int64_t(input_size) + h, 6 * h, needed) || static_cast<uint64_t>(needed) > weights.size()) {
    throw std::runtime_error("LSTM weights: the list ends early (a layer of " + std::to_string(input_size) + " x " +
                             std::to_string(hidden_size) + " needs more than the " + std::to_string(weights.size()) +
                             " left)");
  }
  _w.resize(4 * h, input_size + h);
  _b.resize(4 * h);
  _xh = Eigen::VectorXf::Zero(input_size + h);
  _z = Eigen::VectorXf::Zero(4 * h);
  _c.resize(h);
  read_rows(_w, weights);
  read_vector(_b, weights);
  read_vector(_xh.tail(h), weights);
  read_vector(_c, weights);
  _initial_h = _xh.tail(h);
  _initial_c = _c;

  // The step is picked once: a fixed-size one for the common shapes (the
  // first layer of a mono model, or a further layer), else the general one.
  // The fast one comes from the copy of core/lstm_kernels.cpp for the widest
  // instruction set this CPU runs.
  _fast_step = fast_cell_step(input_size, hidden_size);
  _exact_step = &general_step;
  Ravlin::detail::WithFixedHiddenSize(hidden_size, [&]<int H>() {
    if (input_size == 1) _exact_step = &fixed_step<1, H>;
    else if (input_size == H) _exact_step = &fixed_step<H, H>;
  });
}

bool LSTMCell::state_is_finite() const { return _xh.tail(_hidden_size).allFinite() && _c.allFinite(); }

void LSTMCell::restart_state() {
  _xh.tail(_hidden_size) = _initial_h;
  _c = _initial_c;
}

void LSTMCell::step(const float* x) {
  if (_hidden_size == 0) return;
  float* xh = _xh.data();
  for (int k = 0; k < _input_size; ++k) xh[k] = x[k];
  const Step step = activations::Activation::using_fast_tanh.load(std::memory_order_relaxed) ? _fast_step : _exact_step;
  step(_w.data(), _b.data(), _xh.data(), _z.data(), _c.data(), _input_size, _hidden_size);
}

void LSTMCell::process_(const Eigen::Ref<const Eigen::VectorXf>& x) {
  if (_hidden_size == 0) return;
  _xh.head(_input_size) = x;
  const Step step = activations::Activation::using_fast_tanh.load(std::memory_order_relaxed) ? _fast_step : _exact_step;
  step(_w.data(), _b.data(), _xh.data(), _z.data(), _c.data(), _input_size, _hidden_size);
}

CellStep fast_cell_step(int I, int H) { return Ravlin::kernels::PickedTable<CellStepTable>().fast_step(I, H); }

// --- model ---------------------------------------------------------------------------

LSTM::LSTM(int in_channels_, int out_channels_, int num_layers, int input_size, int hidden_size,
           std::vector<float>& weights, double expected_sample_rate_)
    : DSP(in_channels_, out_channels_, expected_sample_rate_) {
  if (num_layers < 0 || input_size < 0 || hidden_size < 0) {
    throw std::runtime_error("LSTM config: \"num_layers\", \"input_size\" and \"hidden_size\" must not be negative (got " +
                             std::to_string(num_layers) + ", " + std::to_string(input_size) + ", " +
                             std::to_string(hidden_size) + ")");
  }
  if (in_channels > input_size) {
    throw std::runtime_error("LSTM config: \"in_channels\" (" + std::to_string(in_channels) +
                             ") must not exceed \"input_size\" (" + std::to_string(input_size) + ")");
  }
  // The whole layout is checked against the list before anything is sized from it.
  const int64_t needed = weight_count(num_layers, input_size, hidden_size, out_channels);
  if (needed < 0 || static_cast<uint64_t>(needed) > weights.size()) {
    throw std::runtime_error("LSTM weights: the layout needs " + (needed < 0 ? std::string("more than 2^63") : std::to_string(needed)) +
                             " weights but the list has " + std::to_string(weights.size()));
  }
  // Sizes that the weight list does not bound (a stack of empty layers, an
  // input vector without layers) are capped far above any real model.
  const std::pair<const char*, int> sizes[] = {{"num_layers", num_layers}, {"input_size", input_size},
                                               {"hidden_size", hidden_size}, {"in_channels", in_channels},
                                               {"out_channels", out_channels}};
  for (const auto& [key, value] : sizes) {
    const int limit = std::string_view(key) == "num_layers" ? kMaxLayers : kMaxWidth;
    if (value > limit)
      throw std::runtime_error(std::string("LSTM config: \"") + key + "\" (" + std::to_string(value) +
                               ") is above the limit of " + std::to_string(limit));
  }

  // The prewarm runs every cell half a second at the expected rate: a rate
  // just under the rate cap makes that hours for a large network.
  int64_t work = common::work_mul(out_channels, int64_t(hidden_size) + 1);
  for (int l = 0; l < num_layers; ++l) {
    const int64_t I = l == 0 ? input_size : hidden_size, H = hidden_size;
    work = common::work_add(work, 4 * H * (I + H) + 5 * H * common::kActivationWork + common::kCellWork);
  }
  _work_per_frame = work;
  std::ostringstream what;
  what << std::setprecision(10) << "LSTM at \"sample_rate\" " << expected_sample_rate;
  common::check_prewarm_work(what.str(), GetPrewarmSamples(), work);

  _input = Eigen::VectorXf::Zero(input_size);
  _output = Eigen::VectorXf::Zero(out_channels);
  std::span<const float> stream(weights);
  _layers.reserve(static_cast<size_t>(num_layers));
  for (int l = 0; l < num_layers; ++l) _layers.emplace_back(l == 0 ? input_size : hidden_size, hidden_size, stream);
  _head_weight.resize(out_channels, hidden_size);
  _head_bias.resize(out_channels);
  read_rows(_head_weight, stream);
  read_vector(_head_bias, stream);
}

void LSTM::_process_sample() {
  if (_layers.empty()) {
    const int copied = std::min(in_channels, out_channels);
    _output.setZero();
    _output.head(copied) = _input.head(copied);
    return;
  }
  _layers[0].step(_input.data());
  for (size_t l = 1; l < _layers.size(); ++l) _layers[l].step(_layers[l - 1].hidden_data());
  const float* h = _layers.back().hidden_data();
  const size_t H = static_cast<size_t>(_layers.back().hidden_size());
  if (out_channels == 1) {
    _output[0] = Ravlin::detail::Dot8(_head_weight.data(), h, _head_bias[0], H);
  } else {
    Ravlin::detail::GateProduct(_head_weight.data(), h, _head_bias.data(), _output.data(), size_t(out_channels), H);
  }
}

void LSTM::process(const float* const* input, float* const* output, int num_frames) {
  for (int i = 0; i < num_frames; ++i) {
    for (int k = 0; k < in_channels; ++k) _input[k] = input[k][i];
    _process_sample();
    for (int k = 0; k < out_channels; ++k) output[k][i] = _output[k];
  }
}

void LSTM::RestartNonFiniteState() {
  bool finite = true;
  for (const LSTMCell& cell : _layers) finite = finite && cell.state_is_finite();
  if (finite) return;
  for (LSTMCell& cell : _layers) cell.restart_state();
}

void LSTM::SetMaxBufferSize(int max_buffer_size_) {
  check_max_buffer_size(max_buffer_size_);
  DSP::SetMaxBufferSize(max_buffer_size_);
}

int LSTM::GetPrewarmSamples() {
  const double half = expected_sample_rate * 0.5;
  // NaN and anything below 1 give 1; anything at or past INT_MAX gives INT_MAX.
  if (!(half >= 1.0)) return 1;
  if (half >= double(INT_MAX)) return INT_MAX;
  return static_cast<int>(half);
}

}  // namespace vek::lstm
