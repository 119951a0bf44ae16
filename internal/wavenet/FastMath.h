// The fast tanh lives in common/ because the core and the engine's LSTMs use
// it too; this header keeps the engine WaveNet's include path working.
#pragma once

#include "common/FastMath.h"
