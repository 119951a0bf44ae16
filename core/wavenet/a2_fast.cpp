// Placeholder until the fast model lands: no configuration has its shape, so
// every "WaveNet" file runs on the general model.
#include "core/wavenet/a2_fast.h"

#include <stdexcept>

namespace vek::wavenet::a2_fast {

bool is_a2_shape(const nlohmann::json&, int*) { return false; }

std::unique_ptr<vek::ModelConfig> create_a2_fast_config(const nlohmann::json&, double) {
  throw std::runtime_error("the fast WaveNet model is not built into this engine");
}

}  // namespace vek::wavenet::a2_fast
