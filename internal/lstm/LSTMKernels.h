// The per-sample step of the engine's LSTM layers (LSTMStep.h's gate product
// and cell update), compiled in internal/lstm/LSTMKernels.cpp. In a portable
// x86-64 build the file is compiled once more per wider instruction set, and
// layers take the step of the copy for the picked one (common/KernelIsa.h).
#pragma once

#include <cstddef>

#include "common/KernelIsa.h"

namespace Ravlin::detail {

// gates = matrix x combined + bias (matrix 4H x (I + H), column-major), then
// the cell update on cell and on the hidden state, combined[I .. I + H).
using LSTMLayerStep = void (*)(const float* matrix, const float* bias, float* combined, float* gates, float* cell,
                               size_t I, size_t H);

// One copy of internal/lstm/LSTMKernels.cpp: the step for sizes I and H, a
// fixed-size one for a first layer on one input or a further layer on one
// of the same size at the hidden sizes of kFixedHiddenSizes, else the
// general one (the same bits).
struct LSTMLayerStepTable {
  const char* name;
  LSTMLayerStep (*step)(size_t I, size_t H);
};

// The picked copy's step for sizes I and H.
LSTMLayerStep LSTMLayerStepFor(size_t I, size_t H);

}  // namespace Ravlin::detail

VEK_DECLARE_COPY_TABLE(Ravlin::detail::LSTMLayerStepTable)
