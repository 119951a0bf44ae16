#include "core/wavenet/slimmable.h"

#include <stdexcept>

namespace vek::slimmable_wavenet {

std::unique_ptr<vek::ModelConfig> create_config(const nlohmann::json&, double) {
  throw std::runtime_error("slimmable WaveNet is not built into this engine");
}

}  // namespace vek::slimmable_wavenet
