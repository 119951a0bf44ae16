// libFuzzer target: any bytes as a model file through the loader, once per
// extension it recognises.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vek_fuzz::RunLoaderAllExtensions(data, size);
  return 0;
}
