#include <gtest/gtest.h>
#include "lamina/Lamina.h"
