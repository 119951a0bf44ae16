// A straightforward LSTM written from the cell equations, in double, for the
// core tests. The weights are a core "LSTM" file's flat list.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "common/FastMath.h"

namespace coretest {

// fast: the nonlinearities are the engine's fast tanh and sigmoid (in float).
struct ReferenceLSTM {
  struct Layer {
    int in, hidden;
    // Row r starts at r * (in + H), with the input columns first and the previous hidden state's
    // columns after them.
    std::vector<double> w, b, h, c;  // w row-major 4H x (in + H)
  };
  std::vector<Layer> layers;
  std::vector<double> head_w, head_b;
  int out = 1;
  std::function<double(double)> tanh_fn, sigmoid_fn;

  // Reads the list front to back: w, b, h and c of each layer, then head_w and head_b. One layer
  // with one input, hidden size 2 and one output takes 24 + 8 + 2 + 2 + 2 + 1 = 39 values. The
  // list must hold at least that many, because take copies without checking the end.
  ReferenceLSTM(int num_layers, int input_size, int hidden, int out_channels, const std::vector<float>& weights,
                bool fast)
      : out(out_channels) {
    size_t p = 0;
    auto take = [&](size_t n) {
      std::vector<double> v(weights.begin() + p, weights.begin() + p + n);
      p += n;
      return v;
    };
    for (int l = 0; l < num_layers; ++l) {
      Layer layer{l == 0 ? input_size : hidden, hidden, {}, {}, {}, {}};
      layer.w = take(size_t(4 * hidden * (layer.in + hidden)));
      layer.b = take(size_t(4 * hidden));
      layer.h = take(size_t(hidden));
      layer.c = take(size_t(hidden));
      layers.push_back(layer);
    }
    head_w = take(size_t(out_channels * hidden));
    head_b = take(size_t(out_channels));
    if (fast) {
      // Narrows to float before the call, so the gates see the engine's own float results while
      // the sums around them stay in double.
      tanh_fn = [](double x) { return Ravlin::FastMath::Tanh(float(x)); };
      sigmoid_fn = [](double x) { return Ravlin::FastMath::Sigmoid(float(x)); };
    } else {
      tanh_fn = [](double x) { return std::tanh(x); };
      sigmoid_fn = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    }
  }

  // Advances one time step. h and c carry over to the next call, so a fresh sequence needs a newly
  // built object.
  std::vector<double> Step(std::vector<double> x) {
    for (auto& L : layers) {
      const int H = L.hidden;
      std::vector<double> xh = x;
      xh.insert(xh.end(), L.h.begin(), L.h.end());
      std::vector<double> z(size_t(4 * H));
      for (int r = 0; r < 4 * H; ++r) {
        double s = L.b[r];
        for (int k = 0; k < L.in + H; ++k) s += L.w[size_t(r * (L.in + H) + k)] * xh[size_t(k)];
        z[r] = s;
      }
      for (int j = 0; j < H; ++j) {
        // z holds four blocks of H rows: input gate, forget gate, candidate and output gate. z is
        // complete before this loop, so h and c can be overwritten in place, and h must come
        // second because it reads the new c.
        L.c[j] = sigmoid_fn(z[H + j]) * L.c[j] + sigmoid_fn(z[j]) * tanh_fn(z[2 * H + j]);
        L.h[j] = sigmoid_fn(z[3 * H + j]) * tanh_fn(L.c[j]);
      }
      x = L.h;
    }
    std::vector<double> y(static_cast<size_t>(out));
    const int H = layers.back().hidden;
    for (int o = 0; o < out; ++o) {
      y[o] = head_b[o];
      for (int j = 0; j < H; ++j) y[o] += head_w[size_t(o * H + j)] * x[j];
    }
    return y;
  }
};

}  // namespace coretest
