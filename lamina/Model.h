// The layer model: an ordered list of owned layers with one output buffer each.
//
// Built once (constructor, then addLayer in processing order; both allocate
// and may throw), then run with forward once per frame (allocates nothing,
// throws nothing). Copying is forbidden: the model owns its layers.
#pragma once

#include <stdexcept>
#include <vector>

#include "lamina/Layer.h"

namespace Lamina {

template <typename T>
class Model {
public:
  // An empty model whose first layer will read inSize floats per frame.
  explicit Model(int inSize) : inSize(inSize) {}

  ~Model() {
    for (Layer<T>* layer : layers) delete layer;
  }

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  Model(Model&&) = delete;
  Model& operator=(Model&&) = delete;

  // Appends the layer, taking ownership, and a zero-filled output buffer of the
  // layer's output size. The layer is owned even when this throws
  // (std::length_error for a negative output size, std::bad_alloc); the model
  // then has a layer without a buffer, is not to be run, and still frees all.
  void addLayer(Layer<T>* layer) {
    try {
      layers.push_back(layer);
    } catch (...) {
      delete layer;
      throw;
    }
    const int size = layer->getOutSize();
    if (size < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    outs.emplace_back(static_cast<size_t>(size), T(0));
  }

  // One frame through every layer; returns element 0 of the last layer's
  // output. Layer i reads buffer i-1 (layer 0 the input) and writes buffer i.
  // A model without layers (or whose last layer has no output) returns 0.
  T forward(const T* input) noexcept {
    const int n = static_cast<int>(outs.size());  // layers that own a buffer
    if (n == 0) return T(0);
    layers[0]->forward(input, outs[0].data());
    for (int i = 1; i < n; ++i) layers[i]->forward(outs[i - 1].data(), outs[i].data());
    return outs[n - 1].empty() ? T(0) : outs[n - 1][0];
  }

  // Resets every layer in list order; the output buffers keep their contents.
  void reset() {
    for (Layer<T>* layer : layers) layer->reset();
  }

  // Whether every layer's recurrent memory is free of NaN and infinity.
  bool hasFiniteState() const {
    for (const Layer<T>* layer : layers)
      if (!layer->hasFiniteState()) return false;
    return true;
  }

  // Input size of the first layer (the model's input size while empty).
  int getInSize() const { return layers.empty() ? inSize : layers.front()->getInSize(); }
  // Output size of the last layer (0 while empty).
  int getOutSize() const { return layers.empty() ? 0 : layers.back()->getOutSize(); }
  // The input size a layer appended now must take.
  int getNextInSize() const { return layers.empty() ? inSize : layers.back()->getOutSize(); }
  // The last layer's output buffer (null while empty); stays in place while
  // the model lives.
  const T* getOutputs() const { return outs.empty() ? nullptr : outs.back().data(); }

  // Layer i's output buffer (its getOutSize() floats), for a caller that runs
  // the layers itself and leaves the buffers as forward would.
  T* getLayerOutputs(size_t i) { return outs[i].data(); }

  // The layers in processing order (owned by the model).
  const std::vector<Layer<T>*>& getLayers() const { return layers; }

private:
  std::vector<Layer<T>*> layers;
  int inSize;
  std::vector<std::vector<T>> outs;
};

}  // namespace Lamina
