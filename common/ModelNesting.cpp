/*
 * Counts the scopes alive on each thread and refuses one past the limit.
 */
#include "common/ModelNesting.h"

#include <stdexcept>
#include <string>

namespace vek::common {

namespace {
thread_local int tNesting = 0;
}  // namespace

NestedModelScope::NestedModelScope() {
  if (tNesting >= kMaxModelNesting) {
    throw std::runtime_error("Model file nests models (condition models, containers, composites) more than " +
                             std::to_string(kMaxModelNesting) + " levels deep; refused");
  }
  // Follows the check because a constructor that throws gets no destructor call to undo it.
  ++tNesting;
}

NestedModelScope::~NestedModelScope() { --tNesting; }

}  // namespace vek::common
