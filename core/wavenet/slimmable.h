// The slimmable WaveNet, whose channel counts can change while it runs.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/get_dsp.h"

namespace vek::slimmable_wavenet {

std::unique_ptr<vek::ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate);

}  // namespace vek::slimmable_wavenet
