#include "LSTMTestSupport.h"
