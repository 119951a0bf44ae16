// vek_engine: runs one model file over a raw mono float stream.
//
//   vek_engine <model file> [block size] < in.f32 > out.f32
//
// Samples are headerless 32-bit floats in host byte order. Each block is
// processed and written (then flushed) as soon as it has been read; a short
// last block is zero-padded for processing and only its whole samples are
// written back.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "core/dsp.h"
#include "frontend/NeuralModelLoader.h"

namespace {

constexpr int32_t kDefaultBlockSize = 256;

// strtol base 10, low 32 bits, and 256 for anything that is not positive.
int32_t ParseBlockSize(const char* arg) {
  const long value = std::strtol(arg, nullptr, 10);
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
  return low > 0 ? low : kDefaultBlockSize;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Usage: vek_engine <model.json>\n", stderr);
    return 1;
  }
  const std::string modelPath = argv[1];
  const int32_t blockSize = argc > 2 ? ParseBlockSize(argv[2]) : kDefaultBlockSize;

  // Models are sized for at most vek::kMaxBufferFrames frames; a longer block
  // is handed over in pieces of that size (the output does not depend on how
  // a stream is cut).
  const int32_t pieceSize = std::min(blockSize, vek::kMaxBufferFrames);
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = pieceSize;
  if (loader.SupportsWaveNetLoadMode(Ravlin::EModelLoadMode::Internal)) {
    loader.waveNetLoadMode = Ravlin::EModelLoadMode::Internal;
  }
  if (loader.SupportsLSTMLoadMode(Ravlin::EModelLoadMode::Internal)) {
    loader.lstmLoadMode = Ravlin::EModelLoadMode::Internal;
  }

  std::unique_ptr<Ravlin::NeuralModel> model;
  try {
    model.reset(loader.CreateFromFile(std::filesystem::path(modelPath), true));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAILED to load model: %s: %s\n", modelPath.c_str(), e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "FAILED to load model: %s: unknown error\n", modelPath.c_str());
    return 1;
  }
  if (!model) {
    std::fprintf(stderr, "FAILED to load model: %s\n", modelPath.c_str());
    return 1;
  }

  // Byte counts in 64 bits: block size x 4 does not fit an int for large blocks.
  // calloc gives zero-filled buffers without touching pages it has not used yet.
  const size_t frames = static_cast<size_t>(blockSize);
  const size_t blockBytes = frames * sizeof(float);
  struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, FreeDeleter> input(static_cast<float*>(std::calloc(frames, sizeof(float))));
  std::unique_ptr<float, FreeDeleter> output(static_cast<float*>(std::calloc(frames, sizeof(float))));
  if (!input || !output) {
    std::fprintf(stderr, "VEK engine: cannot allocate the audio buffers for block size %d\n", blockSize);
    return 1;
  }

  std::fprintf(stderr, "VEK engine: loaded %s (static=%d, sr=%.0f)\n", modelPath.c_str(), model->IsStatic() ? 1 : 0,
               static_cast<double>(model->GetSampleRate()));
  std::fprintf(stderr, "VEK engine: block_size=%d, ready\n", blockSize);

  char* inBytes = reinterpret_cast<char*>(input.get());
  for (;;) {
    std::cin.read(inBytes, static_cast<std::streamsize>(blockBytes));
    const auto got = static_cast<size_t>(std::cin.gcount());
    if (got < sizeof(float)) break;
    const size_t whole = got - got % sizeof(float);
    if (whole < blockBytes) std::memset(inBytes + whole, 0, blockBytes - whole);
    for (size_t done = 0; done < frames; done += static_cast<size_t>(pieceSize)) {
      const size_t n = std::min(frames - done, static_cast<size_t>(pieceSize));
      model->Process(input.get() + done, output.get() + done, n);
    }
    errno = 0;
    std::cout.write(reinterpret_cast<const char*>(output.get()), static_cast<std::streamsize>(whole));
    std::cout.flush();
    // A filter whose output is lost must not end as if it had succeeded (a
    // full disk, a closed descriptor). A reader that went away raises SIGPIPE
    // first, which ends the program as it ends any filter; only a program
    // that ignores SIGPIPE gets here with EPIPE.
    if (!std::cout) {
      const int error = errno;
      std::fprintf(stderr, "VEK engine: cannot write to standard output: %s\n",
                   error != 0 ? std::strerror(error) : "write failed");
      return 1;
    }
  }

  model.reset();
  return 0;
}
