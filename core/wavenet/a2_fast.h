// The fast model for the one fixed 23-layer WaveNet layout.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/get_dsp.h"

namespace vek::wavenet::a2_fast {

// True when the configuration has the fixed layout; *channels then receives
// its channel count.
bool is_a2_shape(const nlohmann::json& config, int* channels);

std::unique_ptr<vek::ModelConfig> create_a2_fast_config(const nlohmann::json& config, double expected_sample_rate);

}  // namespace vek::wavenet::a2_fast
