// The fast-tanh step of a core LSTM cell, compiled in core/lstm_kernels.cpp:
// z = W xh + b, then the gates through the engine's fast tanh and the new c
// and h. In a portable x86-64 build the file is compiled once more per wider
// instruction set; the cell takes the step of the copy for the picked one
// (common/KernelIsa.h).
#pragma once

#include "common/KernelIsa.h"

namespace vek::lstm {

// w: 4H x (I + H) column-major; b: 4H; xh: [input (I); hidden state (H)],
// the hidden state replaced; z: 4H of scratch; c: the H cell values.
using CellStep = void (*)(const float* w, const float* b, float* xh, float* z, float* c, int I, int H);

// One copy of core/lstm_kernels.cpp: the fast step for sizes I and H, a
// fixed-size one for a first layer on one input or a further layer on one
// of the same size at the hidden sizes of Ravlin::detail::kFixedHiddenSizes,
// else the general one (the same bits).
struct CellStepTable {
  const char* name;
  CellStep (*fast_step)(int I, int H);
};

// The picked copy's fast step for sizes I and H.
CellStep fast_cell_step(int I, int H);

}  // namespace vek::lstm

VEK_DECLARE_COPY_TABLE(vek::lstm::CellStepTable)
