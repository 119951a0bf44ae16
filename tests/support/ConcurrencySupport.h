// Helpers of the concurrency tests: small core-format model files, and an
// audio thread that runs blocks until told to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vektest {

// Deterministic weights in about [-0.3, 0.3]; `seed` tells models apart.
inline std::vector<float> Weights(size_t n, int seed) {
  std::vector<float> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = 0.3f * std::sin(0.7f * static_cast<float>(i) + 1.3f * static_cast<float>(seed));
  return w;
}

// One core WaveNet layer array (kernel size 2, "Tanh", no gating), its
// weight count, and a version-0.6.0 file around one or two of them.
inline nlohmann::json WaveNetArray(int input, int channels, int head, std::vector<int> dilations,
                                   nlohmann::json slimmable = nullptr) {
  nlohmann::json a = {{"input_size", input},     {"condition_size", 1},  {"channels", channels},
                      {"head_size", head},       {"head_bias", false},   {"kernel_size", 2},
                      {"dilations", dilations},  {"activation", "Tanh"}};
  if (!slimmable.is_null()) a["slimmable"] = slimmable;
  return a;
}
// rechannel; per layer: convolution with biases, input mixin, layer 1x1 with biases; head rechannel.
inline size_t WaveNetArrayWeights(int input, int channels, int head, size_t layers) {
  const size_t c = static_cast<size_t>(channels);
  return c * static_cast<size_t>(input) + layers * (2 * c * c + c + c + c * c + c) + static_cast<size_t>(head) * c;
}
inline nlohmann::json CoreFile(const std::string& architecture, nlohmann::json config, std::vector<float> weights) {
  return {{"version", "0.6.0"}, {"architecture", architecture}, {"config", std::move(config)},
          {"weights", std::move(weights)}};
}
// A single-array WaveNet with 1 input and 1 output; receptive field 1 + sum of dilations.
inline nlohmann::json SmallWaveNet(int channels, std::vector<int> dilations, int seed) {
  const size_t n = WaveNetArrayWeights(1, channels, 1, dilations.size()) + 1;
  return CoreFile("WaveNet", {{"layers", {WaveNetArray(1, channels, 1, dilations)}}, {"head_scale", 0.8}},
                  Weights(n, seed));
}
// Two arrays, the first slimmable over 1..channels (widths step with size).
inline nlohmann::json SlimmableWaveNet(int channels, int seed) {
  const nlohmann::json slim = {{"method", "slice_channels_uniform"}};
  const size_t n = WaveNetArrayWeights(1, channels, 2, 3) + WaveNetArrayWeights(channels, 2, 1, 2) + 1;
  return CoreFile("WaveNet",
                  {{"layers", {WaveNetArray(1, channels, 2, {1, 2, 4}, slim), WaveNetArray(channels, 2, 1, {1, 8})}},
                   {"head_scale", 0.9}},
                  Weights(n, seed));
}
// A one-layer core LSTM with a dense head.
inline nlohmann::json SmallLSTM(int hidden, int seed) {
  const size_t h = static_cast<size_t>(hidden);
  return CoreFile("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}},
                  Weights(4 * h * (1 + h) + 6 * h + h + 1, seed));
}

// Test input: a deterministic signal in about [-0.5, 0.5].
inline std::vector<float> Signal(size_t n, int seed = 0) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.5f * std::sin(0.05f * static_cast<float>(i) + static_cast<float>(seed)) *
           std::cos(0.013f * static_cast<float>(i));
  return x;
}

// Runs `block` over and over on its own thread until Stop, at least `min_blocks` times.
class AudioThread {
public:
  explicit AudioThread(std::function<void()> block, int min_blocks = 4)
      : thread_([this, block = std::move(block), min_blocks] {
          for (int n = 0; n < min_blocks || !stop_.load(std::memory_order_acquire); ++n) {
            block();
            blocks_.fetch_add(1, std::memory_order_release);
          }
        }) {}
  ~AudioThread() { Stop(); }
  void Stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `n` more blocks have finished.
  void WaitBlocks(long n) const {
    const long target = blocks_.load(std::memory_order_acquire) + n;
    while (blocks_.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<long> blocks_{0};
  std::thread thread_;
};

// The loops of the concurrency tests stop after this long at most.
inline bool WithinBudget(std::chrono::steady_clock::time_point start, double seconds = 2.0) {
  return std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds);
}

}  // namespace vektest
