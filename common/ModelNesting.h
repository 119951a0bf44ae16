// A bound on how deeply model files nest inside each other.
//
// A core WaveNet may carry a complete model file as its "condition_dsp", a
// "SlimmableContainer" one per sub-model, and the front end's composite loads
// each sub-model through the whole loader; every such file may nest again, in
// any mix. Each level costs a few kilobytes of stack while it loads, so a long
// chain (still shallow as a JSON document) would overflow the small stack of
// a host's worker thread. Real files nest one or two levels.
//
// Load time only.
#pragma once

namespace vek::common {

// Models nested inside the outermost one, counted along the deepest chain.
inline constexpr int kMaxModelNesting = 32;

// Marks the load of one nested model file on the calling thread for the
// length of a scope. The constructor raises std::runtime_error, naming the
// limit, when the nested model would lie more than kMaxModelNesting levels
// below the outermost one; the count is per thread, so concurrent loads do not
// see each other.
class NestedModelScope {
public:
  NestedModelScope();
  ~NestedModelScope();
  NestedModelScope(const NestedModelScope&) = delete;
  NestedModelScope& operator=(const NestedModelScope&) = delete;
};

}  // namespace vek::common
