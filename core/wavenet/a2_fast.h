// The fast model for one fixed WaveNet layout, the A2 shape: a single layer
// array of 23 dilated causal layers (kernel sizes and dilations below), 3 or 8
// channels, LeakyReLU(0.01) without gating, a 1x1 layer convolution with bias
// on every layer, a 16-tap head with bias, mono in and out, and the raw input
// as the conditioning signal.
//
// The "WaveNet" entry point asks is_a2_shape and, when it agrees, builds the
// configuration with create_a2_fast_config; the model reads the same flat
// weight list, in the same order, as the general WaveNet does for that layout:
//   rechannel (ch)
//   per layer: conv (out o, in i, tap k innermost; K*ch*ch), conv bias (ch),
//              input mixin (ch), layer 1x1 (out o, in i innermost; ch*ch),
//              layer 1x1 bias (ch)
//   head (channel c, tap t innermost; 16*ch), head bias (1), head scale (1)
// that is 179*ch^2 + 86*ch + 2 floats (1,871 for 3 channels, 12,146 for 8).
//
// Lifecycle: create (allocates, raises) -> SetMaxBufferSize / Reset (sizes and
// clears every buffer; a refused size, negative or above vek::kMaxBufferFrames,
// raises std::length_error and changes nothing) -> process per block (allocates
// nothing once sized; a longer block runs in pieces of the size, with the same
// samples). In a portable x86-64 build the loops run in the copy for the
// widest instruction set the CPU has (a2_fast_kernels.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/get_dsp.h"

namespace vek::wavenet::a2_fast {

// Per layer, in processing order; the lookback of a layer is
// dilation * (kernel size - 1), 6331 over the whole stack.
inline constexpr std::array<int32_t, 23> kKernelSizes = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                                         6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
inline constexpr std::array<int32_t, 23> kDilations = {1, 3, 7, 17, 41, 101, 239, 1,  3,   7,  17, 41,
                                                       101, 239, 1, 13, 1,  3,  7, 17, 41, 101, 239};

// True when the "WaveNet" configuration has the A2 shape; then writes the
// channel count (3 or 8) through `channels` when it is not null. False for any
// mismatch, leaving *channels alone. Wrongly typed values read with a default
// (a string "channels", a numeric "active", a layer array that is not an
// object, ...) raise the JSON library's type error.
bool is_a2_shape(const nlohmann::json& config, int* channels);

// The fast model's configuration. Throws std::runtime_error
// "create_a2_fast_config: config does not match A2 shape" when is_a2_shape
// refuses the configuration. The sample rate is not used.
std::unique_ptr<vek::ModelConfig> create_a2_fast_config(const nlohmann::json& config, double expected_sample_rate);

}  // namespace vek::wavenet::a2_fast
