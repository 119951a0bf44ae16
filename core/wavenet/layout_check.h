// Size checks of a WaveNet layout, made before anything is built from it.
//
// A model file is a few hundred bytes of parameters from which the model sizes
// its weight matrices, histories and block buffers. Everything a layout asks for
// is computed here first, in saturating 64-bit arithmetic, and refused when it
// cannot be right (a weight list shorter than the layout) or when it is past
// one of the caps below, with a message that names the key and its value. The
// caps lie far above any real model; a file past one describes nothing that
// could run in real time.
//
// Values the construction refuses with its own messages (counts below 1,
// indivisible groups, dilations below 1, ...) count as 0 in the sums; those
// refusals (check_construction) come before the weight count, so a file that
// cannot be built is told why rather than that its list is short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/dsp.h"

namespace vek::wavenet {

struct LayerArrayParams;
struct HeadParams;

// Any channel count, bottleneck, head size, condition size or head width.
inline constexpr int64_t kMaxChannels = int64_t(1) << 16;
// The look-back of one convolution, dilation x (kernel size - 1), in frames:
// about six minutes at 48 kHz.
inline constexpr int64_t kMaxLookback = int64_t(1) << 24;
// The model's prewarm count (the condition model's and every look-back summed).
inline constexpr int64_t kMaxPrewarmSamples = int64_t(1) << 25;
// Floats of all convolution histories together (256 MiB).
inline constexpr int64_t kMaxHistoryFloats = int64_t(1) << 26;
// Floats of all weight matrices as stored, with every copy the model keeps or
// makes of them (grouped ones are stored dense; 256 MiB).
inline constexpr int64_t kMaxParameterFloats = int64_t(1) << 26;
// Rows of all block buffers together; each holds one column per frame of the
// largest block.
inline constexpr int64_t kMaxRowsPerFrame = int64_t(1) << 18;

// Everything the WaveNet's construction refuses in a configuration, with its
// messages and exception types and in its order (the model's own checks, the
// head's, each layer array's and layer's, the convolutions' group counts),
// without building anything. (model.cpp)
void check_construction(int in_channels, const std::vector<LayerArrayParams>& params, bool with_head,
                        const std::optional<HeadParams>& head_params, const DSP* condition_dsp);

// Refuses a layout past a cap (std::runtime_error naming the key and the
// value), a configuration that cannot be built (check_construction) and then
// a weight list shorter than the layout needs ("Weight mismatch: provided N
// weights, but the model expects more."). `condition_dsp` is the nested
// condition model, or null. Returns the weight count of the layout (head
// scale included). Allocates nothing of the layout's size.
int64_t check_layout(int in_channels, const std::vector<LayerArrayParams>& params, bool with_head,
                     const std::optional<HeadParams>& head_params, DSP* condition_dsp, size_t weight_count);

}  // namespace vek::wavenet

namespace vek::wavenet {

// The prewarm a layout runs and the work of one of its frames, for the load
// bound of common/LoadWork.h.
struct LayoutWork {
  // The condition model's prewarm (1 without one) and every look-back.
  int64_t prewarm_samples = 0;
  // Multiply-adds of one frame: every convolution, 1x1 and FiLM as it runs
  // (a grouped one as its dense matrix), the activations and each layer's
  // fixed cost, and the condition model's GetWorkPerFrame.
  int64_t work_per_frame = 0;
};

// Call after check_layout, which bounds every count this reads.
LayoutWork layout_work(int in_channels, const std::vector<LayerArrayParams>& params, bool with_head,
                       const std::optional<HeadParams>& head_params, DSP* condition_dsp);

}  // namespace vek::wavenet
