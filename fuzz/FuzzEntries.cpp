#include "fuzz/FuzzEntries.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/JsonDocument.h"
#include "core/dsp.h"
#include "core/get_dsp.h"
#include "frontend/NeuralModelLoader.h"

// --- a host under memory pressure --------------------------------------------------

namespace {
// While non-zero, an allocation through operator new larger than this many
// bytes fails with std::bad_alloc, as on a host whose memory has run out.
std::atomic<size_t> gAllocationLimit{0};

void* Allocate(size_t size, size_t alignment) {
  const size_t limit = gAllocationLimit.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) return nullptr;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size == 0 ? 1 : size);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size == 0 ? alignment : size) == 0 ? p : nullptr;
}

void* AllocateOrThrow(size_t size, size_t alignment) {
  void* p = Allocate(size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, std::align_val_t a) { return AllocateOrThrow(size, static_cast<size_t>(a)); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace vek_fuzz {
namespace {

// The limit for one input's load under pressure, from 64 bytes to 2 MB,
// chosen by the input's bytes so that a finding replays.
size_t PressureLimit(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return size_t{64} << (hash % 16);
}

class AllocationLimit {
public:
  explicit AllocationLimit(size_t bytes) { gAllocationLimit.store(bytes); }
  ~AllocationLimit() { gAllocationLimit.store(0); }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

// A plugin host's worker thread: loads must fit its stack. AddressSanitizer's
// red zones make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStack = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kWorkerStack = 1024 * 1024;
#else
constexpr size_t kWorkerStack = 256 * 1024;
#endif
#else
constexpr size_t kWorkerStack = 256 * 1024;
#endif

// Runs `body` on a new thread with a kWorkerStack stack; an exception it
// raises is raised again on the calling thread.
template <typename Body>
auto OnWorkerThread(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  struct Call {
    Body* body;
    std::optional<Result> result;
    std::exception_ptr error;
  } call{&body, std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* c = static_cast<Call*>(arg);
        try {
          c->result.emplace((*c->body)());
        } catch (...) {
          c->error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (created != 0) throw std::runtime_error("fuzz: cannot start the worker thread");
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
  return *call.result;
}

constexpr int kLoadBlock = 64;    // maxAudioBufferSize while loading
constexpr int kLargeBlock = 200;  // the size the host moves to afterwards
constexpr int kSmallBlock = 16;   // and then down to
// Blocks after the load, then after each resize: full, single-frame, ragged.
constexpr std::array<int, 3> kBlocksAtLoadSize = {kLoadBlock, 1, 33};
constexpr std::array<int, 2> kBlocksAtLargeSize = {kLargeBlock, 7};
constexpr std::array<int, 2> kBlocksAtSmallSize = {kSmallBlock, 5};
// Block sizes past any cap, negative and zero, asked for between blocks.
constexpr std::array<int, 4> kAbsurdSizes = {1 << 30, -1, 0, std::numeric_limits<int>::max()};

enum class Samples { Finite, WithNonFinite };

// A quiet sine with one loud sample, so that saturating paths run too; a host
// may also hand over an infinity or a NaN, which must not crash a model.
void FillSignal(float* samples, int frames, int& phase, Samples kind) {
  for (int i = 0; i < frames; ++i, ++phase) {
    samples[i] = 0.25f * std::sin(0.05f * static_cast<float>(phase));
    if (phase % 97 == 13) samples[i] = 8.0f;
  }
  if (kind == Samples::WithNonFinite && frames >= 2) {
    samples[0] = std::numeric_limits<float>::infinity();
    samples[frames - 1] = std::numeric_limits<float>::quiet_NaN();
  }
}

// The load-time refusal check: a std::exception with a message is a refusal;
// memory exhaustion and unchecked sizes are not (see the header).
template <typename Load>
bool LoadRefused(Load&& load) {
  try {
    load();
    return false;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::length_error&) {
    throw;
  } catch (const std::exception&) {
    return true;
  }
}

void RunNeuralModel(Ravlin::NeuralModel& model) {
  std::vector<float> in(kLargeBlock), out(kLargeBlock);
  int phase = 0;
  auto run = [&](int frames, Samples kind = Samples::Finite) {
    FillSignal(in.data(), frames, phase, kind);
    model.Process(in.data(), out.data(), static_cast<size_t>(frames));
  };
  (void)model.GetSampleRate();
  (void)model.GetReceptiveFieldSize();
  (void)model.GetRecommendedInputDBAdjustment();
  (void)model.GetRecommendedOutputDBAdjustment();
  for (int frames : kBlocksAtLoadSize) run(frames);
  model.SetMaxAudioBufferSize(kLargeBlock);
  for (int frames : kBlocksAtLargeSize) run(frames);
  if (model.HasQualityScaling()) {
    model.SetQualityScaleFactor(0.5f);
    for (int frames : kBlocksAtLargeSize) run(frames);
    model.SetQualityScaleFactor(1.0f);
    run(kLargeBlock);
  }
  model.SetMaxAudioBufferSize(kSmallBlock);
  for (int frames : kBlocksAtSmallSize) run(frames);
  // Sizes a host may ask for by mistake: each either takes effect or is
  // refused with an exception that leaves the model as it was; the size
  // that worked before then works again.
  for (int frames : kAbsurdSizes) {
    try {
      model.SetMaxAudioBufferSize(frames);
    } catch (const std::exception&) {
    }
  }
  model.SetMaxAudioBufferSize(kLargeBlock);
  for (int frames : kBlocksAtLargeSize) run(frames);
  run(kSmallBlock, Samples::WithNonFinite);
}

void RunDsp(vek::DSP& dsp) {
  const int inChannels = dsp.in_channels;
  const int outChannels = dsp.out_channels;
  std::vector<std::vector<float>> in(inChannels, std::vector<float>(kLargeBlock));
  std::vector<std::vector<float>> out(outChannels, std::vector<float>(kLargeBlock));
  std::vector<const float*> inPtrs;
  std::vector<float*> outPtrs;
  for (auto& channel : in) inPtrs.push_back(channel.data());
  for (auto& channel : out) outPtrs.push_back(channel.data());
  int phase = 0;
  auto run = [&](int frames, Samples kind = Samples::Finite) {
    const int start = phase;
    for (auto& channel : in) {
      phase = start;
      FillSignal(channel.data(), frames, phase, kind);
    }
    dsp.process(inPtrs.data(), outPtrs.data(), frames);
  };

  const double sampleRate = dsp.GetExpectedSampleRate();
  dsp.Reset(sampleRate, kLoadBlock);
  for (int frames : kBlocksAtLoadSize) run(frames);
  // The prewarm ran once above; a second one per input would halve the
  // fuzzers' speed for no new code.
  dsp.SetPrewarmOnReset(false);
  dsp.Reset(sampleRate, kLargeBlock);
  for (int frames : kBlocksAtLargeSize) run(frames);
  if (auto* slimmable = dynamic_cast<vek::SlimmableModel*>(&dsp)) {
    slimmable->SetSlimmableSize(0.5);
    for (int frames : kBlocksAtLargeSize) run(frames);
    slimmable->SetSlimmableSize(1.0);
    run(kLargeBlock);
  }
  dsp.Reset(sampleRate, kSmallBlock);
  for (int frames : kBlocksAtSmallSize) run(frames);
  for (int frames : kAbsurdSizes) {
    try {
      dsp.Reset(sampleRate, frames);
    } catch (const std::exception&) {
    }
    try {
      dsp.SetMaxBufferSize(frames);
    } catch (const std::exception&) {
    }
  }
  dsp.Reset(sampleRate, kLargeBlock);
  for (int frames : kBlocksAtLargeSize) run(frames);
  run(kSmallBlock, Samples::WithNonFinite);
}

}  // namespace

namespace {

// The load once more with allocations above a size failing: any
// std::exception (std::bad_alloc included) is the host's refusal; an abort
// (an allocation failing inside a destructor or a noexcept path) is the finding.
template <typename Load>
void LoadUnderPressure(const uint8_t* data, size_t size, Load&& load) {
  AllocationLimit limit(PressureLimit(data, size));
  try {
    load();
  } catch (const std::exception&) {
  }
}

Outcome RunLoaderOnce(const uint8_t* data, size_t size, const std::filesystem::path& extension,
                      Ravlin::EModelLoadMode lstmLoadMode) {
  LoadUnderPressure(
      data, size,
      [&] {
        Ravlin::NeuralModelLoader loader;
        loader.maxAudioBufferSize = kLoadBlock;
        loader.lstmLoadMode = lstmLoadMode;
        std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
        std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromStream(stream, extension, true));
      });

  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = kLoadBlock;
  loader.lstmLoadMode = lstmLoadMode;
  std::unique_ptr<Ravlin::NeuralModel> model;
  const bool refused = LoadRefused([&] {
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    model.reset(loader.CreateFromStream(stream, extension, true));
  });
  if (refused || !model) return Outcome::Refused;
  RunNeuralModel(*model);
  return Outcome::Ran;
}

Outcome RunCoreOnce(const uint8_t* data, size_t size) {
  LoadUnderPressure(
      data, size,
      [&] {
        std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
        nlohmann::json file = vek::common::read_json_document(stream);
        vek::common::DismantleOnExit dismantle(file);
        (void)vek::get_dsp(file);
      });

  std::unique_ptr<vek::DSP> dsp;
  const bool refused = LoadRefused([&] {
    // Parsed as get_dsp parses a file from a path, with the depth limit.
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    nlohmann::json file = vek::common::read_json_document(stream);
    vek::common::DismantleOnExit dismantle(file);
    dsp = vek::get_dsp(file);
  });
  if (refused) return Outcome::Refused;
  RunDsp(*dsp);
  return Outcome::Ran;
}

}  // namespace

Outcome RunLoader(const uint8_t* data, size_t size, const std::filesystem::path& extension,
                  Ravlin::EModelLoadMode lstmLoadMode) {
  return OnWorkerThread([&] { return RunLoaderOnce(data, size, extension, lstmLoadMode); });
}

Outcome RunLoaderAllExtensions(const uint8_t* data, size_t size) {
  Outcome outcome = Outcome::Refused;
  using Ravlin::EModelLoadMode;
  // The two Keras-style extensions take the same road; ".aidax" runs with the
  // layer library in charge of LSTM stacks, so its LSTM-first files are read too.
  const std::pair<const char*, EModelLoadMode> runs[] = {
      {".vek", EModelLoadMode::Internal}, {".json", EModelLoadMode::Internal}, {".aidax", EModelLoadMode::Lamina}};
  for (const auto& [extension, lstmLoadMode] : runs) {
    if (RunLoader(data, size, extension, lstmLoadMode) == Outcome::Ran) outcome = Outcome::Ran;
  }
  return outcome;
}

Outcome RunCore(const uint8_t* data, size_t size) {
  return OnWorkerThread([&] { return RunCoreOnce(data, size); });
}

}  // namespace vek_fuzz
