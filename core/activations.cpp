/*
 * Turns activation names and JSON configs into shared Activation objects and runs their
 * element-wise loops through the picked kernel table. from_json parses a config; get_activation
 * then builds a new object where the config carries parameters, or looks the name up in a registry
 * guarded by one mutex. The fast-tanh and lookup-table switches work by replacing registry
 * entries, so they act on later lookups, while a caller that already holds an activation keeps the
 * one it got. Lookup tables are the exception to the kernels: they interpolate in their own loop.
 */
#include "core/activations.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "common/JsonNumbers.h"
#include "common/KernelIsa.h"
#include "core/activation_kernels.h"

namespace vek::activations {

// The copies of core/activation_kernels.cpp; the element-wise functions below
// run the picked one.
const ActivationKernels& activation_kernels() { return Ravlin::kernels::PickedTable<ActivationKernels>(); }

namespace {

ActivationTanh _TANH;
ActivationHardTanh _HARD_TANH;
ActivationFastTanh _FAST_TANH;
ActivationReLU _RELU;
// The parameters given to the built-ins here equal the defaults in from_json and get_activation,
// so "LeakyReLU" as a plain string behaves like an object without a slope. A changed default has
// to change in all these places.
ActivationLeakyReLU _LEAKY_RELU(0.01f);
ActivationSigmoid _SIGMOID;
ActivationSwish _SWISH;
ActivationHardSwish _HARD_SWISH;
ActivationLeakyHardTanh _LEAKY_HARD_TANH(-1.0f, 1.0f, 0.01f, 0.01f);
ActivationPReLU _PRELU(0.01f);
ActivationSoftsign _SOFTSIGN;

using Registry = std::unordered_map<std::string, std::shared_ptr<Activation>>;

// Built on first use, so a static initialiser of another unit that looks an
// activation up before this unit's own initialiser has run still finds it.
Registry& registry() {
  static Registry activations = {
      {"Tanh", make_singleton_ptr(_TANH)},
      {"Hardtanh", make_singleton_ptr(_HARD_TANH)},
      {"Fasttanh", make_singleton_ptr(_FAST_TANH)},
      {"ReLU", make_singleton_ptr(_RELU)},
      {"LeakyReLU", make_singleton_ptr(_LEAKY_RELU)},
      {"Sigmoid", make_singleton_ptr(_SIGMOID)},
      {"SiLU", make_singleton_ptr(_SWISH)},
      {"Hardswish", make_singleton_ptr(_HARD_SWISH)},
      {"LeakyHardtanh", make_singleton_ptr(_LEAKY_HARD_TANH)},
      {"PReLU", make_singleton_ptr(_PRELU)},
      {"Softsign", make_singleton_ptr(_SOFTSIGN)},
  };
  return activations;
}

// Evaluated for its side effect: the registry is filled during static initialisation at the
// latest, after the activation objects above, which are initialised in order of declaration.
const bool registry_filled = (registry(), true);

// Guards the registry and the saved entries: loads on several threads look
// activations up while another load may throw a switch.
std::mutex& registry_mutex() {
  // Not recursive: code that holds it must not call get_activation, which locks it again.
  static std::mutex mutex;
  return mutex;
}

// Saved entries. The fast-tanh switch and the lookup-table switch keep their
// own: with one shared slot, enabling a "Tanh" table after the fast tanh
// overwrote the saved exact tanh, and no later call could bring it back. The
// table switch keeps one entry per enable, so each disable undoes one enable;
// with nothing saved, the built-in activation goes back.
std::shared_ptr<Activation>& fast_tanh_bak() {
  static std::shared_ptr<Activation> saved;
  return saved;
}

// The first use of a name creates an empty list. The reference points into a shared map, so it may
// be used only while registry_mutex is held.
std::vector<std::shared_ptr<Activation>>& lut_bak(const std::string& name) {
  static std::unordered_map<std::string, std::vector<std::shared_ptr<Activation>>> saved;
  return saved[name];
}

// std::tanh is overloaded; this gives one plain function to point at. A "Tanh" table is therefore
// sampled from the exact tanh, even while the fast one is switched on.
float exact_tanh(float x) { return std::tanh(x); }

using Function = float (*)(float);

// The tabulated function for a lookup-table name, or null.
Function lut_function(const std::string& name) {
  if (name == "Tanh") return exact_tanh;
  if (name == "Sigmoid") return sigmoid;
  if (name == "SiLU") return swish;
  return nullptr;
}

// Any name other than the first two yields SiLU, so callers pass only names that lut_function
// accepts.
std::shared_ptr<Activation> built_in(const std::string& name) {
  if (name == "Tanh") return make_singleton_ptr(_TANH);
  if (name == "Sigmoid") return make_singleton_ptr(_SIGMOID);
  return make_singleton_ptr(_SWISH);
}

const char* registry_name(ActivationType type) {
  switch (type) {
    case ActivationType::Tanh: return "Tanh";
    case ActivationType::Hardtanh: return "Hardtanh";
    case ActivationType::Fasttanh: return "Fasttanh";
    case ActivationType::ReLU: return "ReLU";
    case ActivationType::LeakyReLU: return "LeakyReLU";
    case ActivationType::PReLU: return "PReLU";
    case ActivationType::Sigmoid: return "Sigmoid";
    case ActivationType::SiLU: return "SiLU";
    case ActivationType::Hardswish: return "Hardswish";
    case ActivationType::LeakyHardtanh: return "LeakyHardtanh";
    case ActivationType::Softsign: return "Softsign";
  }
  // Reached only for a value outside the cases above; get_activation passes the null on to its
  // caller.
  return nullptr;
}

}  // namespace

// For very negative x the exponential overflows to infinity and the quotient becomes 0: at x =
// -100, e^100 is beyond the float range, so the result is 1 / inf = 0.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }
float swish(float x) { return sigmoid(x) * x; }

// --- configuration ---------------------------------------------------------

ActivationConfig ActivationConfig::simple(ActivationType type) {
  ActivationConfig config;
  config.type = type;
  return config;
}

// Accepts a bare name or an object with a "type". Names are case-sensitive, with two spellings for
// LeakyHardtanh, and an unknown one throws here, whereas a lookup by name in the registry returns
// null. Parameters that the chosen type does not use are ignored.
ActivationConfig ActivationConfig::from_json(const nlohmann::json& value) {
  static const std::unordered_map<std::string, ActivationType> names = {
      {"Tanh", ActivationType::Tanh},
      {"Hardtanh", ActivationType::Hardtanh},
      {"Fasttanh", ActivationType::Fasttanh},
      {"ReLU", ActivationType::ReLU},
      {"LeakyReLU", ActivationType::LeakyReLU},
      {"PReLU", ActivationType::PReLU},
      {"Sigmoid", ActivationType::Sigmoid},
      {"SiLU", ActivationType::SiLU},
      {"Hardswish", ActivationType::Hardswish},
      {"LeakyHardtanh", ActivationType::LeakyHardtanh},
      {"LeakyHardTanh", ActivationType::LeakyHardtanh},
      {"Softsign", ActivationType::Softsign},
  };
  auto lookup = [](const std::string& name) {
    auto it = names.find(name);
    if (it == names.end()) throw std::runtime_error("Unknown activation type: " + name);
    return it->second;
  };

  if (value.is_string()) return simple(lookup(value.get<std::string>()));
  if (!value.is_object()) throw std::runtime_error("Invalid activation config: expected string or object");
  if (!value.contains("type")) throw std::runtime_error("Invalid activation config: object has no \"type\"");

  ActivationConfig config = simple(lookup(value.at("type").get<std::string>()));
  switch (config.type) {
    case ActivationType::LeakyReLU:
      // A missing key takes the default, but a present key of the wrong type, such as a string,
      // makes the JSON library throw.
      config.negative_slope = value.value("negative_slope", 0.01f);
      break;
    case ActivationType::LeakyHardtanh:
      config.min_val = value.value("min_val", -1.0f);
      config.max_val = value.value("max_val", 1.0f);
      config.min_slope = value.value("min_slope", 0.01f);
      config.max_slope = value.value("max_slope", 0.01f);
      break;
    case ActivationType::PReLU:
      // The single slope wins if both keys are present. With neither, both fields stay as they are
      // and get_activation falls back to 0.01.
      if (value.contains("negative_slope")) {
        config.negative_slope = common::json_float(value.at("negative_slope"), "negative_slope", "Activation: ");
      } else if (value.contains("negative_slopes")) {
        config.negative_slopes = common::json_float_list(value.at("negative_slopes"), "negative_slopes", "Activation: ");
      }
      break;
    default:
      break;
  }
  return config;
}

// --- registry and switches -------------------------------------------------

std::shared_ptr<Activation> Activation::get_activation(std::string name) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto& activations = registry();
  auto it = activations.find(name);
  // Searched with find because operator[] would insert a null entry for an unknown name.
  if (it == activations.end()) return nullptr;
  return it->second;
}

// Parameterised types get an object of their own, so two layers with different slopes do not
// affect each other. The rest share the registry's entry, which is how a Tanh config comes to
// follow the fast-tanh and table switches.
std::shared_ptr<Activation> Activation::get_activation(const ActivationConfig& config) {
  switch (config.type) {
    case ActivationType::LeakyReLU:
      if (config.negative_slope) return std::make_shared<ActivationLeakyReLU>(*config.negative_slope);
      return get_activation("LeakyReLU");
    case ActivationType::PReLU:
      if (config.negative_slopes) return std::make_shared<ActivationPReLU>(*config.negative_slopes);
      return std::make_shared<ActivationPReLU>(config.negative_slope.value_or(0.01f));
    case ActivationType::LeakyHardtanh:
      return std::make_shared<ActivationLeakyHardTanh>(config.min_val.value_or(-1.0f), config.max_val.value_or(1.0f),
                                                       config.min_slope.value_or(0.01f),
                                                       config.max_slope.value_or(0.01f));
    default:
      if (const char* name = registry_name(config.type)) return get_activation(name);
      return nullptr;
  }
}

void Activation::enable_fast_tanh() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  // Relaxed order is enough for a flag that publishes no other data; the registry entries are
  // ordered by the mutex.
  using_fast_tanh.store(true, std::memory_order_relaxed);
  auto& activations = registry();
  // Makes a repeated call harmless: the second one finds both entries equal and skips the save,
  // which would otherwise overwrite the saved exact tanh with the fast one.
  if (activations["Tanh"] != activations["Fasttanh"]) {
    fast_tanh_bak() = activations["Tanh"];
    activations["Tanh"] = activations["Fasttanh"];
  }
}

void Activation::disable_fast_tanh() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  using_fast_tanh.store(false, std::memory_order_relaxed);
  auto& activations = registry();
  // Acts only while "Tanh" is the fast entry, so a call without an earlier enable leaves the exact
  // tanh or a lookup table in place.
  if (activations["Tanh"] == activations["Fasttanh"]) {
    activations["Tanh"] = fast_tanh_bak() ? fast_tanh_bak() : built_in("Tanh");
  }
}

void Activation::enable_lut(std::string name, float min_x, float max_x, uint64_t size) {
  const Function function = lut_function(name);
  if (!function) throw std::runtime_error("Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");
  // Built before the lock is taken: sampling does not hold up lookups on other threads, and a size
  // or range that the constructor refuses leaves the registry and the saved list untouched.
  auto table = std::make_shared<FastLUTActivation>(min_x, max_x, size, function);
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto& activations = registry();
  // Entries are saved as a stack. From the exact tanh, enabling tables A and then B saves exact
  // and A; the first disable brings A back, the second the exact tanh.
  lut_bak(name).push_back(activations[name]);
  activations[name] = std::move(table);
}

void Activation::disable_lut(std::string name) {
  // Checked before anything is touched, because built_in would answer an unlisted name with SiLU
  // and lut_bak would create a list for it.
  if (!lut_function(name)) {
    throw std::runtime_error("Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
  }
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto& saved = lut_bak(name);
  auto& activations = registry();
  if (saved.empty()) {
    activations[name] = built_in(name);
  } else {
    activations[name] = std::move(saved.back());
    saved.pop_back();
  }
}

void Activation::apply(GeneralBlock block) {
  // Goes column by column, since a block cut from a larger matrix has other rows' data between its
  // columns. For PReLU this also restarts the slopes at each column's first row.
  for (Eigen::Index col = 0; col < block.cols(); ++col) apply(&block.coeffRef(0, col), block.rows());
}

// --- element-wise functions --------------------------------------------------
//
// The loops are those of the picked copy of core/activation_kernels.cpp.

namespace {
// Without this a negative size would wrap in the cast: -1 would become the largest size_t and the
// loops would run far past the data.
size_t count_of(int64_t size) { return size > 0 ? static_cast<size_t>(size) : 0; }
}  // namespace

void ActivationTanh::apply(float* data, int64_t size) { activation_kernels().tanh(data, count_of(size)); }

void ActivationHardTanh::apply(float* data, int64_t size) { activation_kernels().hard_tanh(data, count_of(size)); }

void ActivationFastTanh::apply(float* data, int64_t size) { activation_kernels().fast_tanh(data, count_of(size)); }

void ActivationReLU::apply(float* data, int64_t size) { activation_kernels().relu(data, count_of(size)); }

void ActivationLeakyReLU::apply(float* data, int64_t size) {
  activation_kernels().leaky_relu(data, count_of(size), negative_slope);
}

ActivationPReLU::ActivationPReLU(float negative_slope_) : negative_slopes{negative_slope_} {}

ActivationPReLU::ActivationPReLU(std::vector<float> negative_slopes_) : negative_slopes(std::move(negative_slopes_)) {
  // The kernel advances by the number of slopes, so an empty list would leave its loop standing
  // still forever. The test reads the member, as the parameter has already been moved from.
  if (negative_slopes.empty()) throw std::runtime_error("PReLU needs at least one negative slope; got none");
}

// Row i takes slope i mod n in every column: each column is a run from its
// first row.
void ActivationPReLU::apply(Eigen::MatrixXf& matrix) {
  const ActivationKernels& kernels = activation_kernels();
  const auto rows = static_cast<size_t>(matrix.rows());
  for (Eigen::Index col = 0; col < matrix.cols(); ++col) {
    kernels.prelu(matrix.col(col).data(), rows, negative_slopes.data(), negative_slopes.size());
  }
}

void ActivationPReLU::apply(float* data, int64_t size) {
  // A single slope needs no period, so the leaky ReLU loop gives the same values in one flat run
  // instead of an inner loop of length 1. With several slopes the pattern counts from data[0]:
  // with 3 rows and 2 slopes, a whole matrix passed as one run would give element 3, row 0 of
  // column 1, the second slope; the matrix overload gives it the first.
  if (negative_slopes.size() == 1) {
    activation_kernels().leaky_relu(data, count_of(size), negative_slopes[0]);
  } else {
    activation_kernels().prelu(data, count_of(size), negative_slopes.data(), negative_slopes.size());
  }
}

void ActivationSigmoid::apply(float* data, int64_t size) { activation_kernels().sigmoid(data, count_of(size)); }

void ActivationSwish::apply(float* data, int64_t size) { activation_kernels().silu(data, count_of(size)); }

void ActivationHardSwish::apply(float* data, int64_t size) { activation_kernels().hard_swish(data, count_of(size)); }

void ActivationLeakyHardTanh::apply(float* data, int64_t size) {
  // Beyond a limit the line goes on from the limit with the small slope, so there is no jump. With
  // limits -1 and 1 and slopes 0.01, x = 3 gives 1 + 0.01 * 2 = 1.02.
  activation_kernels().leaky_hard_tanh(data, count_of(size), min_val, max_val, min_slope, max_slope);
}

void ActivationSoftsign::apply(float* data, int64_t size) { activation_kernels().softsign(data, count_of(size)); }

FastLUTActivation::FastLUTActivation(float min_x_, float max_x_, uint64_t size_, float (*function)(float))
    : min_x(min_x_), max_x(max_x_), size(size_) {
  // With one point the step would divide by zero, and with none size - 1 would wrap around.
  if (size < 2) throw std::runtime_error("Lookup table needs at least 2 points; got " + std::to_string(size));
  // Written as a negation so that a NaN bound is refused too; max_x <= min_x would be false for
  // it.
  if (!(max_x > min_x)) throw std::runtime_error("Lookup table range is empty: max_x must be above min_x");
  // The points include both ends, so there is one interval fewer than points: from -5 to 5 with 11
  // points the step is 1, table[0] is f(-5) and table[10] is f(5).
  step = (max_x - min_x) / static_cast<float>(size - 1);
  inv_step = 1.0f / step;
  table.resize(size);
  for (uint64_t i = 0; i < size; ++i) table[i] = function(std::fma(static_cast<float>(i), step, min_x));
}

void FastLUTActivation::apply(float* data, int64_t count) {
  for (int64_t k = 0; k < count; ++k) {
    const float x = data[k];
    // NaN stays as it is. It would pass both comparisons of the clamp, and converting it to an
    // integer index is undefined.
    if (std::isnan(x)) continue;
    // Values outside the range, infinities included, take the end points. This also keeps t from
    // going negative before the unsigned cast.
    const float c = x < min_x ? min_x : (x > max_x ? max_x : x);
    const float t = (c - min_x) * inv_step;
    const auto i = static_cast<uint64_t>(t);
    // Interpolates between neighbours: in a table from -5 to 5 with 11 points, x = 2.25 gives t =
    // 7.25 and i = 7, so the result is table[7] plus a quarter of the way to table[8]. At x = 5, i
    // is 10, the last index, and table[i + 1] would lie past the end, so the last entry is used
    // directly.
    data[k] = i < size - 1 ? std::fma(t - static_cast<float>(i), table[i + 1] - table[i], table[i]) : table[size - 1];
  }
}

}  // namespace vek::activations
