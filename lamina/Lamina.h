// The layer library: model container, layer base, every layer class and the
// maths providers. Lifecycle: build a Lamina::Model, append layers (each
// constructed and filled through its setters; may allocate and throw), reset,
// then forward once per frame (allocates nothing, throws nothing).
#pragma once

#include "lamina/Activations.h"
#include "lamina/BatchNorm.h"
#include "lamina/Conv1D.h"
#include "lamina/Conv2D.h"
#include "lamina/Dense.h"
#include "lamina/GRU.h"
#include "lamina/LSTM.h"
#include "lamina/Layer.h"
#include "lamina/MathsProviders.h"
#include "lamina/Model.h"
