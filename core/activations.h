// Element-wise activations of the core, applied in place to signal blocks
// (channels as rows, frames as columns, stored column by column).
//
// Parameter-free activations are process-wide singletons in a name registry;
// parameterised ones are made on request. Two process-wide switches change
// what the registry hands out for later lookups: the fast tanh ("Tanh" ->
// "Fasttanh", also read by the core LSTM on every step) and lookup tables
// for "Tanh", "Sigmoid" and "SiLU". A mutex guards the registry, so loads on
// several threads may look activations up while another throws a switch; a
// switch still reaches only later lookups.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>
#include <nlohmann/json.hpp>

namespace vek::activations {

enum class ActivationType : int32_t {
  Tanh = 0,
  Hardtanh = 1,
  Fasttanh = 2,
  ReLU = 3,
  LeakyReLU = 4,
  PReLU = 5,
  Sigmoid = 6,
  SiLU = 7,
  Hardswish = 8,
  LeakyHardtanh = 9,
  Softsign = 10,
};

// One activation kind with its optional parameters, as read from a configuration.
struct ActivationConfig {
  ActivationType type = ActivationType::Tanh;
  std::optional<float> negative_slope;               // LeakyReLU, PReLU
  std::optional<std::vector<float>> negative_slopes;  // PReLU
  std::optional<float> min_val;                       // LeakyHardtanh
  std::optional<float> max_val;
  std::optional<float> min_slope;
  std::optional<float> max_slope;

  static ActivationConfig simple(ActivationType type);
  // A name string or an object with "type" and the kind's parameters.
  // Throws std::runtime_error for another value or an unknown name, and the
  // JSON library's type errors for mistyped members.
  static ActivationConfig from_json(const nlohmann::json& value);
};

class Activation {
public:
  using GeneralBlock = Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, false>;
  using ColumnBlock = Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true>;

  virtual ~Activation() = default;
  virtual void apply(Eigen::MatrixXf& matrix) { apply(matrix.data(), static_cast<int64_t>(matrix.size())); }
  // Applied column by column, so a row range of a taller matrix touches only its own elements.
  virtual void apply(GeneralBlock block);
  // Whole columns are one contiguous run.
  virtual void apply(ColumnBlock block) { apply(block.data(), static_cast<int64_t>(block.rows() * block.cols())); }
  // In place over `size` consecutive floats; 0 or less does nothing.
  virtual void apply(float* data, int64_t size) = 0;

  // The registry's current entry for a name, or empty when it has none.
  static std::shared_ptr<Activation> get_activation(std::string name);
  // The activation for a configuration, or empty for a type outside 0..10.
  static std::shared_ptr<Activation> get_activation(const ActivationConfig& config);

  static void enable_fast_tanh();
  static void disable_fast_tanh();
  // name: "Tanh", "Sigmoid" or "SiLU"; size at least 2 and max_x > min_x.
  static void enable_lut(std::string name, float min_x, float max_x, uint64_t size);
  static void disable_lut(std::string name);

  // Read by the core LSTM on every step, with relaxed order (it only picks
  // which formula runs); written by the switches, which may run on a loading
  // thread while another thread processes.
  static inline std::atomic<bool> using_fast_tanh{false};
};

float sigmoid(float x);
float swish(float x);

template <typename T>
std::shared_ptr<Activation> make_singleton_ptr(T& singleton) {
  return std::shared_ptr<Activation>(&singleton, [](Activation*) {});
}

class ActivationTanh : public Activation {
public:
  using Activation::apply;
  void apply(float* data, int64_t size) override;
};

class ActivationHardTanh : public Activation {
public:
  using Activation::apply;
  void apply(float* data, int64_t size) override;
};

// The engine's fast tanh (Ravlin::FastMath), bit for bit.
class ActivationFastTanh : public Activation {
public:
  using Activation::apply;
  void apply(float* data, int64_t size) override;
};

class ActivationReLU : public Activation {
public:
  using Activation::apply;
  void apply(float* data, int64_t size) override;
};

class ActivationLeakyReLU : public Activation {
public:
  explicit ActivationLeakyReLU(float negative_slope_) : negative_slope(negative_slope_) {}
  using Activation::apply;
  void apply(float* data, int64_t size) override;
  float negative_slope;
};

// Slope per position: element k of a run takes negative_slopes[k mod n];
// the matrix form gives row i negative_slopes[i mod n] in every column (the
// same thing when rows == n). An empty slope list is refused.
class ActivationPReLU : public Activation {
public:
  explicit ActivationPReLU(float negative_slope_);
  explicit ActivationPReLU(std::vector<float> negative_slopes_);
  using Activation::apply;
  void apply(Eigen::MatrixXf& matrix) override;
  void apply(float* data, int64_t size) override;
  std::vector<float> negative_slopes;
};

class ActivationSigmoid : public Activation {
public:
  using Activation::apply;
  void apply(float* data, int64_t size) override;
};

class ActivationSwish : public Activation {
public:
  using Activation::apply;
  void apply(float* data, int64_t size) override;
};

class ActivationHardSwish : public Activation {
public:
  using Activation::apply;
  void apply(float* data, int64_t size) override;
};

class ActivationLeakyHardTanh : public Activation {
public:
  ActivationLeakyHardTanh(float min_val_, float max_val_, float min_slope_, float max_slope_)
      : min_val(min_val_), max_val(max_val_), min_slope(min_slope_), max_slope(max_slope_) {}
  using Activation::apply;
  void apply(float* data, int64_t size) override;
  float min_val, max_val, min_slope, max_slope;
};

class ActivationSoftsign : public Activation {
public:
  using Activation::apply;
  void apply(float* data, int64_t size) override;
};

// Linear interpolation in a table of `size` samples of a function over
// [min_x, max_x]; inputs outside are clamped, NaN stays NaN.
class FastLUTActivation : public Activation {
public:
  // Throws std::runtime_error when size < 2 or max_x is not above min_x.
  FastLUTActivation(float min_x_, float max_x_, uint64_t size_, float (*function)(float));
  using Activation::apply;
  void apply(float* data, int64_t size) override;

  float min_x, max_x, step, inv_step;
  uint64_t size;
  std::vector<float> table;
};

}  // namespace vek::activations
