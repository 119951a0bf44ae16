// Input history of a streaming convolution: a block of frames is written at
// the write position, taps read views that reach up to max_lookback frames
// before it, and the position advances after the block. When a block would
// run past the end, the last max_lookback frames are moved to the front once.
//
// storage: channels x (max_buffer_size + 2 * max_lookback), column-major,
// one column per frame.
#pragma once

#include <cstdint>

#include "common/Simd.h"
#include <Eigen/Dense>

namespace vek {

class RingBuffer {
public:
  using ConstView = Eigen::Block<const Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true>;

  // Sizes and zeroes storage; write_pos = max_lookback. Allocates.
  void Reset(int channels, int max_buffer_size_);
  // Copies the first num_frames columns of input (channels rows) to the write
  // position, rewinding first when they would not fit. write_pos stays.
  template <typename Input>
  void Write(const Input& input, int num_frames) {
    prepare_write(num_frames);
    storage.middleCols(write_pos, num_frames) = input.leftCols(num_frames);
  }
  // Rewinds when num_frames would not fit and returns the write column, for
  // a producer that writes the block in place (channels floats per frame).
  float* prepare_write(int num_frames) {
    if (NeedsRewind(num_frames)) Rewind();
    return storage.data() + write_pos * storage.rows();
  }
  // num_frames columns starting lookback frames before the write position.
  ConstView Read(int num_frames, int64_t lookback) const {
    return ConstView(storage, 0, write_pos - lookback, storage.rows(), num_frames);
  }
  void Advance(int num_frames) { write_pos += num_frames; }
  bool NeedsRewind(int num_frames) const { return write_pos + num_frames > storage.cols(); }
  // Moves the max_lookback columns before write_pos to the front.
  void Rewind();

  Eigen::MatrixXf storage;
  int64_t write_pos = 0;
  int64_t max_lookback = 0;  // set by the owner before Reset
  int max_buffer_size = 0;
};

}  // namespace vek
