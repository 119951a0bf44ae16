// libFuzzer target: any bytes as core model-file text through vek::get_dsp.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vek_fuzz::RunCore(data, size);
  return 0;
}
