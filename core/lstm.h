// The core's "LSTM" architecture: a stack of LSTM layers run once per sample,
// then a dense head from the last hidden state to the output channels.
//
// Weight stream (the file's flat list, front to back):
//   per layer l: W (4H x (I_l + H)) row by row, b (4H), initial h (H),
//                initial c (H); I_0 = input_size, I_l = hidden_size after
//   head weights (out_channels x H) row by row, head bias (out_channels).
// Gate blocks of W and b: input i, forget f, candidate g, output o.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "common/Simd.h"
#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "core/dsp.h"
#include "core/get_dsp.h"

namespace vek::lstm {

struct LSTMConfig : public ModelConfig {
  int num_layers = 0;
  int input_size = 0;
  int hidden_size = 0;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;
};

// Raises the JSON library's errors for a non-object, a missing key or a
// non-number, and std::runtime_error for a value outside the 32-bit range.
LSTMConfig parse_config_json(const nlohmann::json& config);
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sample_rate);

// Number of weights the layout reads; -1 when it does not fit in 64 bits.
int64_t weight_count(int num_layers, int input_size, int hidden_size, int out_channels);

class LSTMCell {
public:
  // Reads W, b, the initial hidden and cell state from the front of
  // `weights` and advances it past them. Throws when it is too short.
  LSTMCell(int input_size, int hidden_size, std::span<const float>& weights);

  // One time step on an input of input_size floats. Allocates nothing.
  void process_(const Eigen::Ref<const Eigen::VectorXf>& x);
  void step(const float* x);
  // The hidden state: the last H entries of xh.
  auto get_hidden_state() const { return _xh.tail(_hidden_size); }
  const float* hidden_data() const { return _xh.data() + _input_size; }
  const Eigen::VectorXf& cell_state() const { return _c; }
  int hidden_size() const { return _hidden_size; }
  // Whether h and c are free of NaN and infinity.
  bool state_is_finite() const;
  // h and c as the weights gave them. Allocates nothing.
  void restart_state();

private:
  int _input_size;
  int _hidden_size;
  Eigen::MatrixXf _w;   // 4H x (I + H), column-major
  Eigen::VectorXf _b;   // 4H
  Eigen::VectorXf _xh;  // [input (I); hidden state (H)]
  Eigen::VectorXf _z;   // gate pre-activations of the current step, 4H
  Eigen::VectorXf _c;   // cell state, H
  Eigen::VectorXf _initial_h;  // H, from the weights
  Eigen::VectorXf _initial_c;  // H, from the weights

  // The step for the cell's sizes with the fast or the exact S and T (sizes
  // passed for the general step; the fixed-size ones have them built in).
  using Step = void (*)(const float* w, const float* b, float* xh, float* z, float* c, int I, int H);
  Step _fast_step = nullptr;
  Step _exact_step = nullptr;
};

class LSTM : public DSP {
public:
  // Throws for a non-positive channel count, a negative size, in_channels
  // above input_size, more than 1024 layers or a width above 65536 (neither
  // is bounded by the weights when layers are empty), a weight list shorter
  // than the layout, or a prewarm (half a second at the expected rate) whose
  // work is above the load bound of common/LoadWork.h.
  LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
       std::vector<float>& weights, double expected_sample_rate);

  // Sample by sample; the recurrent state carries over between calls.
  // Allocates nothing.
  void process(const float* const* input, float* const* output, int num_frames) override;
  // Half a second at the expected rate (at least 1, at most INT_MAX).
  int GetPrewarmSamples() override;
  // When any layer's h or c holds a NaN or an infinity, every layer starts
  // again from the initial states of the weights.
  void RestartNonFiniteState() override;
  // Refuses a size out of range (check_max_buffer_size) before anything
  // changes, then sizes the base's prewarm silence.
  void SetMaxBufferSize(int max_buffer_size) override;
  // Every cell's products and fixed cost, and the head.
  int64_t GetWorkPerFrame() override { return _work_per_frame; }

protected:
  void _process_sample();

  Eigen::MatrixXf _head_weight;  // out_channels x H, column-major
  Eigen::VectorXf _head_bias;    // out_channels
  std::vector<LSTMCell> _layers;
  Eigen::VectorXf _input;   // input_size; entries past in_channels stay 0
  Eigen::VectorXf _output;  // out_channels
  int64_t _work_per_frame = 0;
};

}  // namespace vek::lstm
