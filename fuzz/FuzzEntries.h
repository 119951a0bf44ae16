// The code the fuzz targets run on one input, shared with the test that
// replays the inputs they found (fuzz/regressions/).
//
// An input must end in a clean refusal (no model, or an exception the library
// raises for bad content) or in a model that loads and runs a few blocks. A
// crash, a sanitizer report or an escaping exception of another kind is a
// finding. Memory exhaustion (std::bad_alloc) and unchecked container sizes
// (std::length_error) are findings too: a size read from a file must be
// refused before anything is allocated from it.
//
// Each input is also loaded once as a host under memory pressure would load
// it, with every allocation above a size (chosen by the input) failing; there
// any exception the host can catch is a refusal, and an abort is the finding.
// Every load runs on a thread with the small stack of a plugin host's worker
// (256 KB; more under AddressSanitizer, whose frames are larger).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "frontend/NeuralModel.h"

namespace vek_fuzz {

enum class Outcome {
  Refused,  // no model, or a load-time exception with a message
  Ran,      // loaded, sized and processed its blocks
};

// Bytes -> Ravlin::NeuralModelLoader::CreateFromStream with the given
// extension and prewarm on; a model that loads processes blocks of several
// sizes, is resized up and down (SetMaxAudioBufferSize) and, when it scales,
// switched to a lower quality and back; then it is asked for absurd, negative
// and zero sizes (each taking effect or refused) and restored to a size that
// worked, and runs again; its last block holds an infinity and a NaN.
Outcome RunLoader(const uint8_t* data, size_t size, const std::filesystem::path& extension,
                  Ravlin::EModelLoadMode lstmLoadMode);

// RunLoader with each of ".vek", ".json" and ".aidax" (the last with
// lstmLoadMode Lamina); Ran when any loaded.
Outcome RunLoaderAllExtensions(const uint8_t* data, size_t size);

// Text -> vek::get_dsp, parsed with the depth limit of every file road; a
// model that loads is Reset, processes blocks of several sizes, is Reset to
// larger and smaller blocks and, when it is slimmable, runs at a smaller
// size; then it is Reset and sized (SetMaxBufferSize) to absurd, negative and
// zero sizes and restored; its last block holds an infinity and a NaN.
Outcome RunCore(const uint8_t* data, size_t size);

}  // namespace vek_fuzz
