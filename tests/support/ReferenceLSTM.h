// A straightforward LSTM written from the cell equations, in double precision,
// for checking every LSTM implementation against:
//   i, f, g, o = the four gate blocks of W [x; h] + b (rows in that order)
//   c = s(f) c + s(i) t(g),  h = s(o) t(c),  y = head h + head bias
// with t and s either the exact tanh and logistic sigmoid or the engine's
// fast tanh formula T and S(x) = (T(x / 2) + 1) / 2, both evaluated in double.
#pragma once

#include <cmath>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace vektest {

enum class Nonlinearity { Exact, Fast };
// Where the cells start: the h and c the weight list carries, or zero.
enum class InitialState { FromWeights, Zero };

class ReferenceLSTM {
public:
  // T(x) = x (K1 + K1|x| + (K3 + K2|x|) x^2) / (K4 + (x^2 + K4) |x + K5 x |x||)
  static double FastTanh(double x) {
    const double a = std::fabs(x), s = x * x;
    const double num = x * (2.4555075 + 2.4555075 * a + (0.89322984 + 0.82122666 * a) * s);
    const double den = 2.4450665 + (s + 2.4450665) * std::fabs(x + 0.8146427 * x * a);
    return num / den;
  }
  static double FastSigmoid(double x) { return 0.5 * (FastTanh(0.5 * x) + 1.0); }

  // `weights` is a core-format "LSTM" file's flat list: per layer W
  // (4H x (inputs + H), row-major, each row's input columns first), b (4H),
  // h (H), c (H); then the head (outputs x H, row-major) and its biases.
  ReferenceLSTM(int numLayers, int inputSize, int hidden, int outputs, const std::vector<float>& weights,
                Nonlinearity nonlinearity, InitialState initial = InitialState::FromWeights)
      : hidden_(static_cast<size_t>(hidden)), outputs_(static_cast<size_t>(outputs)), fast_(nonlinearity == Nonlinearity::Fast) {
    size_t p = 0;
    auto take = [&](size_t n) {
      if (p + n > weights.size()) throw std::runtime_error("reference LSTM: weight list too short");
      std::vector<double> v(weights.begin() + static_cast<std::ptrdiff_t>(p),
                            weights.begin() + static_cast<std::ptrdiff_t>(p + n));
      p += n;
      return v;
    };
    const size_t H = hidden_;
    for (int l = 0; l < numLayers; ++l) {
      Layer layer;
      layer.inputs = l == 0 ? static_cast<size_t>(inputSize) : H;
      layer.w = take(4 * H * (layer.inputs + H));
      layer.b = take(4 * H);
      layer.h = take(H);
      layer.c = take(H);
      if (initial == InitialState::Zero) layer.h.assign(H, 0.0), layer.c.assign(H, 0.0);
      layers_.push_back(std::move(layer));
    }
    head_ = take(outputs_ * H);
    headBias_ = take(outputs_);
  }

  // From a core-format "LSTM" document: one input, one output.
  ReferenceLSTM(const nlohmann::json& doc, Nonlinearity nonlinearity)
      : ReferenceLSTM(doc.at("config").at("num_layers").get<int>(), 1, doc.at("config").at("hidden_size").get<int>(),
                      1, doc.at("weights").get<std::vector<float>>(), nonlinearity) {}

  // One frame: `x` holds the inputs, the result the outputs.
  std::vector<double> Step(std::vector<double> x) {
    const size_t H = hidden_;
    for (Layer& l : layers_) {
      const size_t width = l.inputs + H;
      std::vector<double> z(4 * H);
      for (size_t r = 0; r < 4 * H; ++r) {
        double sum = l.b[r];
        for (size_t j = 0; j < l.inputs; ++j) sum += l.w[r * width + j] * x[j];
        for (size_t k = 0; k < H; ++k) sum += l.w[r * width + l.inputs + k] * l.h[k];
        z[r] = sum;
      }
      for (size_t k = 0; k < H; ++k) {
        l.c[k] = Sigmoid(z[H + k]) * l.c[k] + Sigmoid(z[k]) * Tanh(z[2 * H + k]);
        l.h[k] = Sigmoid(z[3 * H + k]) * Tanh(l.c[k]);
      }
      x = l.h;
    }
    std::vector<double> y(outputs_);
    for (size_t o = 0; o < outputs_; ++o) {
      y[o] = headBias_[o];
      for (size_t k = 0; k < H; ++k) y[o] += head_[o * H + k] * x[k];
    }
    return y;
  }

  // A mono stream: one input and the first output per frame.
  std::vector<double> Run(const std::vector<float>& input) {
    std::vector<double> out;
    out.reserve(input.size());
    for (float x : input) out.push_back(Step({x})[0]);
    return out;
  }

private:
  struct Layer {
    size_t inputs = 0;
    std::vector<double> w, b, h, c;
  };
  double Tanh(double x) const { return fast_ ? FastTanh(x) : std::tanh(x); }
  double Sigmoid(double x) const { return fast_ ? FastSigmoid(x) : 1.0 / (1.0 + std::exp(-x)); }

  size_t hidden_, outputs_;
  bool fast_;
  std::vector<Layer> layers_;
  std::vector<double> head_, headBias_;
};

}  // namespace vektest
