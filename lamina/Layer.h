// Layer base of the layer library, and the checks its layer constructors share.
//
// A layer maps one frame (inSize floats) to one frame (outSize floats) per
// forward call. Lifecycle of every layer: construct (allocates, may throw) ->
// set its weights (may allocate, may throw) -> reset -> forward once per frame
// (allocates nothing, throws nothing; audio thread).
#pragma once

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/Simd.h"
#include <Eigen/Dense>

namespace Lamina {

template <typename T>
class Layer {
public:
  Layer(int inSize, int outSize) : inSize(inSize), outSize(outSize) {}
  virtual ~Layer() = default;

  // The layer's type name ("dense", "gru", ...); empty for the base.
  virtual std::string getName() const { return ""; }

  // Clears the memory of earlier frames; stateless layers keep this default.
  virtual void reset() {}

  // Whether the recurrent memory of earlier frames is free of NaN and
  // infinity (once it is not, no input brings it back); layers without such
  // memory keep this default.
  virtual bool hasFiniteState() const { return true; }

  // Reads one frame of getInSize() floats, writes one frame of getOutSize().
  virtual void forward(const T* input, T* out) noexcept = 0;

  int getInSize() const { return inSize; }
  int getOutSize() const { return outSize; }

protected:
  int inSize;
  int outSize;
};

namespace detail {

template <typename T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;  // column-major
template <typename T>
using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

// Constructor parameter checks. Each raises std::invalid_argument naming the
// layer, the parameter, what was expected and what was given.
inline void requirePositive(const char* layer, const char* what, int value) {
  if (value < 1)
    throw std::invalid_argument(std::string(layer) + ": " + what + " must be at least 1, got " +
                                std::to_string(value));
}

// a * b (+ c) as an int; refuses sizes that do not fit.
inline int checkedSize(const char* layer, const char* what, int64_t value) {
  if (value < 0 || value > INT_MAX)
    throw std::invalid_argument(std::string(layer) + ": " + what + " of " + std::to_string(value) +
                                " is out of range");
  return static_cast<int>(value);
}

// Setter list checks: a list that holds fewer values than the layer reads.
inline void requireAtLeast(const char* where, const char* what, size_t expected, size_t actual) {
  if (actual < expected)
    throw std::invalid_argument(std::string(where) + ": expected at least " + std::to_string(expected) + " " +
                                what + ", got " + std::to_string(actual));
}

// A list copied by its own length that is longer than the parameters it fills.
inline void requireAtMost(const char* where, const char* what, size_t limit, size_t actual) {
  if (actual > limit)
    throw std::invalid_argument(std::string(where) + ": expected at most " + std::to_string(limit) + " " + what +
                                ", got " + std::to_string(actual));
}

}  // namespace detail
}  // namespace Lamina
