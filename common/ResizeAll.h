// Sizing the parts of a model that holds several (a container's sub-models, a
// composite's models) so that the size takes effect for all or for none.
#pragma once

#include <cstddef>

namespace vek::common {

// Calls resize(i, size) for every part i < count. When part i refuses the
// size or runs out of memory (each part takes a size completely or not at
// all), parts 0..i-1 are sized back to `previous`, a size they all held, so
// not refused again (their histories restart from silence), and the exception
// goes on to the caller. A negative `previous` (never sized) puts nothing back.
template <typename Resize>
void resize_all_or_restore(size_t count, int size, int previous, Resize&& resize) {
  for (size_t i = 0; i < count; ++i) {
    try {
      resize(i, size);
    } catch (...) {
      if (previous >= 0) {
        for (size_t j = 0; j < i; ++j) {
          try {
            resize(j, previous);
          } catch (...) {
          }
        }
      }
      throw;
    }
  }
}

}  // namespace vek::common
