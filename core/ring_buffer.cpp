#include "core/ring_buffer.h"

namespace vek {

void RingBuffer::Reset(int channels, int max_buffer_size_) {
  max_buffer_size = max_buffer_size_;
  storage.setZero(channels, max_buffer_size + 2 * max_lookback);
  write_pos = max_lookback;
}

void RingBuffer::Rewind() {
  // At a rewind write_pos > 2 * max_lookback, so source and destination
  // never overlap.
  if (max_lookback > 0) storage.leftCols(max_lookback) = storage.middleCols(write_pos - max_lookback, max_lookback);
  write_pos = max_lookback;
}

}  // namespace vek
