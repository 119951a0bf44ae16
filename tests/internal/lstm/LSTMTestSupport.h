// Shared helpers of the engine-own LSTM tests: fixtures, the test input, and a
// double-precision reference LSTM written from the equations.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frontend/NeuralModel.h"
#include "frontend/NeuralModelLoader.h"
#include "support/TestSupport.h"

namespace lstmtest {

using json = nlohmann::json;

inline std::filesystem::path Fixture(const std::string& name) {
  return vektest::SourcePath("tests/internal/lstm/fixtures/" + name);
}

inline json FixtureJson(const std::string& name) { return vektest::ReadJson(Fixture(name)); }

// The input every fixture's expected output was computed on.
inline std::vector<float> TestInput(size_t n) { return vektest::Random(2024).Vector(n, -1.0f, 1.0f); }

// PyTorch's output for a fixture, from "<stem>.expected.json".
inline std::vector<float> ExpectedOutput(const std::string& name) {
  const std::string stem = name.substr(0, name.rfind('.'));
  return FixtureJson(stem + ".expected.json").at("output").get<std::vector<float>>();
}

// Runs a model over `input` in chunks of the given sizes (cycled).
inline std::vector<float> Stream(Ravlin::NeuralModel& model, const std::vector<float>& input,
                              const std::vector<size_t>& chunks = {1, 63, 64, 65, 7, 256, 3}) {
  std::vector<float> in = input, out(input.size(), NAN);
  size_t pos = 0, c = 0;
  while (pos < in.size()) {
    const size_t n = std::min(chunks[c++ % chunks.size()], in.size() - pos);
    model.Process(in.data() + pos, out.data() + pos, n);
    pos += n;
  }
  return out;
}

inline std::unique_ptr<Ravlin::NeuralModel> Load(const json& doc, const std::string& extension,
                                                 Ravlin::NeuralModelLoader& loader, bool prewarm = false) {
  return std::unique_ptr<Ravlin::NeuralModel>(loader.CreateFromJson(doc, extension, prewarm));
}

// A straightforward LSTM in double precision from a core-format "LSTM" file:
// c = s(f) c + s(i) t(g), h = s(o) t(c), gate rows i, f, g, o, with the
// engine's fast tanh formula t and s(x) = (t(x/2) + 1) / 2.
class ReferenceLSTM {
public:
  static double FastTanh(double x) {
    const double a = std::fabs(x), s = x * x;
    const double num = x * (2.4555075 + 2.4555075 * a + (0.89322984 + 0.82122666 * a) * s);
    const double den = 2.4450665 + (s + 2.4450665) * std::fabs(x + 0.8146427 * x * a);
    return num / den;
  }
  static double FastSigmoid(double x) { return 0.5 * (FastTanh(0.5 * x) + 1.0); }

  explicit ReferenceLSTM(const json& doc) {
    const size_t layers = doc.at("config").at("num_layers").get<size_t>();
    hidden_ = doc.at("config").at("hidden_size").get<size_t>();
    const std::vector<double> w = doc.at("weights").get<std::vector<double>>();
    size_t p = 0;
    for (size_t l = 0; l < layers; ++l) {
      Layer layer;
      layer.inputs = l == 0 ? 1 : hidden_;
      const size_t width = layer.inputs + hidden_;
      layer.w.assign(w.begin() + p, w.begin() + p + 4 * hidden_ * width);  // row-major, 4H x (I + H)
      p += 4 * hidden_ * width;
      layer.b.assign(w.begin() + p, w.begin() + p + 4 * hidden_);
      p += 4 * hidden_;
      layer.h.assign(w.begin() + p, w.begin() + p + hidden_);
      p += hidden_;
      layer.c.assign(w.begin() + p, w.begin() + p + hidden_);
      p += hidden_;
      layers_.push_back(layer);
    }
    head_.assign(w.begin() + p, w.begin() + p + hidden_);
    headBias_ = w.at(p + hidden_);
  }

  double Step(double x) {
    std::vector<double> in{x};
    for (Layer& l : layers_) {
      const size_t H = hidden_, width = l.inputs + H;
      std::vector<double> z(4 * H);
      for (size_t r = 0; r < 4 * H; ++r) {
        double sum = l.b[r];
        for (size_t j = 0; j < l.inputs; ++j) sum += l.w[r * width + j] * in[j];
        for (size_t k = 0; k < H; ++k) sum += l.w[r * width + l.inputs + k] * l.h[k];
        z[r] = sum;
      }
      for (size_t k = 0; k < H; ++k) {
        l.c[k] = FastSigmoid(z[H + k]) * l.c[k] + FastSigmoid(z[k]) * FastTanh(z[2 * H + k]);
        l.h[k] = FastSigmoid(z[3 * H + k]) * FastTanh(l.c[k]);
      }
      in = l.h;
    }
    double y = headBias_;
    for (size_t k = 0; k < hidden_; ++k) y += head_[k] * in[k];
    return y;
  }

  std::vector<float> Run(const std::vector<float>& input) {
    std::vector<float> out;
    for (float x : input) out.push_back(static_cast<float>(Step(x)));
    return out;
  }

private:
  struct Layer {
    size_t inputs = 0;
    std::vector<double> w, b, h, c;
  };
  size_t hidden_ = 0;
  std::vector<Layer> layers_;
  std::vector<double> head_;
  double headBias_ = 0.0;
};

}  // namespace lstmtest
