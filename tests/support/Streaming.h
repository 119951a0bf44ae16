// Feeding a model its input block by block, as a host does.
#pragma once

#include <cstddef>
#include <vector>

namespace Ravlin {
class NeuralModel;
}
namespace vek {
class DSP;
}

namespace vektest {

// Ragged block sizes around a power of two, for streams whose cutting must
// not change the result.
inline const std::vector<size_t> kRaggedBlocks = {1, 63, 64, 65, 7, 256, 3};

// Runs a mono model over `input` in blocks whose sizes cycle through
// `blocks` (a 0 is a call with no frames). The output starts as NaN, so a
// sample the model never writes shows in any comparison, and the input buffer
// the model was given must come back unchanged.
std::vector<float> Stream(Ravlin::NeuralModel& model, const std::vector<float>& input,
                          const std::vector<size_t>& blocks = kRaggedBlocks);
std::vector<float> Stream(vek::DSP& model, const std::vector<float>& input,
                          const std::vector<size_t>& blocks = kRaggedBlocks);

// The same for a core model of any channel counts: one vector per input
// channel in, one per output channel out. `allocations`, when given,
// receives the number of allocations the model made while it streamed.
std::vector<std::vector<float>> StreamChannels(vek::DSP& model, const std::vector<std::vector<float>>& input,
                                               const std::vector<size_t>& blocks, size_t* allocations = nullptr);

}  // namespace vektest
