// Loads as a plugin host drives them: under memory pressure, with files that
// nest models deeply, and on a worker thread with a small stack. Every case
// must end in a working model or an exception the host can catch: never
// std::terminate, a stack overflow or a hang. Each case runs in a child
// process, so that an abort is seen as a failed case rather than ending the
// test run.
//
// This executable replaces the global operator new and delete with a version
// that can fail like a host out of memory: once a budget is set, an
// allocation that would take the live bytes past it throws std::bad_alloc.
// (The JSON library, the standard containers and the models' own buffers all
// take their memory through operator new.)
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ModelNesting.h"
#include "core/dsp.h"
#include "core/get_dsp.h"
#include "frontend/NeuralModelLoader.h"
#include "support/TestSupport.h"

// --- an operator new that can run out of memory --------------------------------------

namespace {

std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};
std::atomic<size_t> gBudget{0};  // 0: no limit

void* Allocate(size_t size, size_t alignment, bool nothrow) {
  const size_t budget = gBudget.load(std::memory_order_relaxed);
  if (budget != 0 && gLive.load(std::memory_order_relaxed) + size > budget) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, alignment, size == 0 ? alignment : size) != 0) {
    p = nullptr;
  }
  if (!p) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  const size_t live = gLive.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void Release(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size, 0, false); }
void* operator new[](size_t size) { return Allocate(size, 0, false); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0, true); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0, true); }
void* operator new(size_t size, std::align_val_t a) { return Allocate(size, static_cast<size_t>(a), false); }
void* operator new[](size_t size, std::align_val_t a) { return Allocate(size, static_cast<size_t>(a), false); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<size_t>(a), true);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<size_t>(a), true);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }

namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// --- model files --------------------------------------------------------------------------

json Numbers(size_t n, uint64_t seed) { return json(vektest::Random(seed).Vector(n, -0.2f, 0.2f)); }

// One layer, input 1, hidden h: 4h(1 + h) + 4h gate weights, 2h initial state, h + 1 head.
json CoreLSTM(int h, uint64_t seed = 1) {
  const size_t n = static_cast<size_t>(4 * h * (1 + h) + 4 * h + 2 * h + h + 1);
  return {{"version", "0.6.0"},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", h}, {"in_channels", 1}, {"out_channels", 1}}},
          {"weights", Numbers(n, seed)}};
}

// One layer array of two layers (channels 2, kernel 2, condition size 1):
// 2 + 2 * 18 + 2 + 1 weights.
json CoreWaveNet(uint64_t seed = 2) {
  json layer = {{"input_size", 1},   {"condition_size", 1}, {"channels", 2},       {"bottleneck", 2},
                {"head_size", 1},    {"head_bias", false},  {"kernel_size", 2},    {"dilations", {1, 2}},
                {"activation", "Tanh"}, {"groups_input", 1}, {"groups_input_mixin", 1}};
  return {{"version", "0.6.0"},
          {"architecture", "WaveNet"},
          {"config", {{"layers", json::array({layer})}, {"head_scale", 0.5}, {"in_channels", 1}}},
          {"weights", Numbers(41, seed)}};
}

json Slimmable(json file) {
  file["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"},
                                              {"kwargs", {{"allowed_channels", {1, 2}}}}};
  return file;
}

json ConditionedOn(json file, json condition) {
  file["config"]["condition_dsp"] = std::move(condition);
  return file;
}

// A "SlimmableContainer" of one sub-model: the front end's composite at the
// top of a file, the core's container below a WaveNet or another container.
json Container(json model) {
  return {{"version", "0.6.0"},
          {"architecture", "SlimmableContainer"},
          {"config", {{"submodels", json::array({{{"max_value", 1.0}, {"model", std::move(model)}}})}}},
          {"weights", json::array()}};
}

// `levels` models above `leaf`, each holding the next as made by `wrap`.
json Nest(json leaf, int levels, const std::function<json(json)>& wrap) {
  for (int i = 0; i < levels; ++i) leaf = wrap(std::move(leaf));
  return leaf;
}

json ConditionChain(json leaf, int levels) {
  return Nest(std::move(leaf), levels, [](json inner) { return ConditionedOn(CoreWaveNet(), std::move(inner)); });
}

json Fixture(const std::string& relative) { return vektest::ReadJson(vektest::SourcePath(relative)); }

struct File {
  std::string text;
  std::string extension;
};

File Vek(const json& doc) { return {doc.dump(), ".vek"}; }

// --- running a case -------------------------------------------------------------------------

// What a child process reports by its exit status.
enum Outcome : int { kWorking = 0, kRefused = 1, kSilentOrBroken = 2, kUnknownException = 3, kTimedOut = 4 };

std::string Describe(int status) {
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kWorking: return "a working model";
      case kRefused: return "a refusal";
      case kSilentOrBroken: return "a model whose output is not finite";
      case kUnknownException: return "an exception that is not a std::exception";
      default: return "exit status " + std::to_string(WEXITSTATUS(status));
    }
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGALRM) return "a hang (killed after the time limit)";
    return std::string("signal ") + strsignal(signal);
  }
  return "status " + std::to_string(status);
}

// Runs `body` in a child process, killed by SIGALRM after `seconds`; returns
// the raw wait status.
int InChild(const std::function<int()>& body, unsigned seconds) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Loads the file and runs one block of a sine through it: kWorking when the
// output is finite, kRefused for a std::exception (whose message is kept in
// `message` when given).
int LoadAndRun(const File& file, std::string* message = nullptr) {
  try {
    Ravlin::NeuralModelLoader loader;
    loader.maxAudioBufferSize = 64;
    std::istringstream stream(file.text);
    std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromStream(stream, file.extension, true));
    if (!model) return kRefused;
    std::vector<float> in(64), out(64, NAN);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
    model->Process(in.data(), out.data(), in.size());
    for (float x : out)
      if (!std::isfinite(x)) return kSilentOrBroken;
    return kWorking;
  } catch (const std::exception& e) {
    if (message) *message = e.what();
    return kRefused;
  } catch (...) {
    return kUnknownException;
  }
}

// Peak of the live operator-new bytes while `body` runs.
size_t PeakBytes(const std::function<void()>& body) {
  const size_t before = gLive.load();
  gPeak.store(before);
  body();
  return gPeak.load() - before;
}

// --- a thread with a small stack ----------------------------------------------------------------

// AddressSanitizer's red zones make every frame several times larger.
constexpr size_t kHostStack = (kAddressSanitizer ? 4 : 1) * 256 * 1024;

// Runs `body` on a new thread whose stack is `size` bytes, below an
// inaccessible guard page; returns how many bytes of the stack it touched
// (its deepest point), found by painting the stack first.
size_t OnSmallStack(size_t size, const std::function<void()>& body) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* region = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::runtime_error("mmap");
  mprotect(region, page, PROT_NONE);
  auto* stack = static_cast<unsigned char*>(region) + page;
  std::memset(stack, 0xA5, size);
  struct Call {
    const std::function<void()>* body;
  } call{&body};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, size);
  pthread_t thread;
  pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<Call*>(arg)->body)();
        return nullptr;
      },
      &call);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  size_t untouched = 0;
  while (untouched < size && stack[untouched] == 0xA5) ++untouched;
  munmap(region, size + page);
  return size - untouched;
}

// --- memory runs out while loading -----------------------------------------------------------------

struct PressureCase {
  const char* what;
  std::function<File()> file;
};

const std::vector<PressureCase>& PressureCases() {
  static const std::vector<PressureCase> cases = {
      {"core LSTM", [] { return Vek(CoreLSTM(24)); }},
      {"core WaveNet conditioned on an LSTM", [] { return Vek(ConditionedOn(CoreWaveNet(), CoreLSTM(12))); }},
      {"slimmable WaveNet conditioned on a core container of an LSTM",
       [] { return Vek(ConditionedOn(Slimmable(CoreWaveNet()), Container(CoreLSTM(12)))); }},
      {"composite of composites of a conditioned WaveNet",
       [] { return Vek(Container(Container(ConditionedOn(CoreWaveNet(), CoreLSTM(8))))); }},
      {"A2 fast WaveNet", [] { return Vek(Fixture("tests/core/wavenet/fixtures/a2/a2_ch3.vek")); }},
      {"engine-own WaveNet", [] { return Vek(Fixture("tests/internal/wavenet/fixtures/one_array.vek")); }},
      {"engine-own LSTM", [] { return Vek(Fixture("tests/internal/lstm/fixtures/lstm_2x8.vek")); }},
      {"Keras-style LSTM stack",
       [] { return File{Fixture("tests/lamina/fixtures/reader/lstm_dense.case.json")["model"].dump(), ".json"}; }},
      {"layer library GRU",
       [] { return File{Fixture("tests/lamina/fixtures/reader/gru.case.json")["model"].dump(), ".json"}; }},
      {"layer library convolutions",
       [] { return File{Fixture("tests/lamina/fixtures/reader/conv1d_stack.case.json")["model"].dump(), ".aidax"}; }},
  };
  return cases;
}

// Budgets from nothing up to what the load needs, finely at the low end
// (where the parse fails) and across the whole range.
std::vector<size_t> Budgets(size_t needed) {
  std::vector<size_t> budgets;
  for (size_t b = 64; b < needed && budgets.size() < 40; b *= 2) budgets.push_back(b);
  constexpr size_t kSteps = 120;
  for (size_t k = 1; k <= kSteps; ++k) budgets.push_back(needed * k / kSteps + 1);
  return budgets;
}

TEST(LoadPressure, RunningOutOfMemoryIsARefusalTheHostCanCatch) {
  for (const PressureCase& c : PressureCases()) {
    const File file = c.file();
    // Unlimited first: the file loads and works, and its peak sets the range.
    int status = kRefused;
    const size_t needed = PeakBytes([&] { status = LoadAndRun(file); });
    ASSERT_EQ(status, kWorking) << c.what;

    size_t refused = 0;
    for (size_t budget : Budgets(needed)) {
      const int wait = InChild(
          [&] {
            gBudget.store(gLive.load() + budget);
            return LoadAndRun(file);
          },
          20);
      const bool clean = WIFEXITED(wait) && (WEXITSTATUS(wait) == kWorking || WEXITSTATUS(wait) == kRefused);
      ASSERT_TRUE(clean) << c.what << " with " << budget << " of the " << needed << " bytes it needs: "
                         << Describe(wait);
      refused += WEXITSTATUS(wait) == kRefused;
    }
    EXPECT_GT(refused, 0u) << c.what << ": no budget made the load fail";
  }
}

// The engine itself (a fresh process, as a user runs it) under an address-space
// limit, which fails every allocation, the C allocator's included, once the
// process has no room left: from the smallest limit at which it starts at
// all, upwards until the file loads, every run either works or reports
// "FAILED to load model". (Not under AddressSanitizer, whose shadow memory
// needs terabytes of address space.)
struct EngineRun {
  int status = 0;
  std::string err;
};

EngineRun RunEngineLimited(size_t limit, const std::filesystem::path& model, const std::filesystem::path& input) {
  const std::filesystem::path errPath = vektest::TempDir() / "limited.err";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit rl{};
    rl.rlim_cur = rl.rlim_max = limit;
    const int in = open(input.c_str(), O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(120);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    alarm(20);
    // The C allocator grows its heap by no more than each request needs, so
    // that the limit is met inside the load, not in a large step past it.
    setenv("GLIBC_TUNABLES", "glibc.malloc.top_pad=0", 1);
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(121);
    execl(VEK_ENGINE_PATH, VEK_ENGINE_PATH, model.c_str(), "64", static_cast<char*>(nullptr));
    _exit(122);
  }
  EngineRun run;
  waitpid(pid, &run.status, 0);
  run.err = vektest::ReadFile(errPath);
  return run;
}

bool Ran(const EngineRun& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

TEST(LoadPressure, TheEngineUnderAnAddressSpaceLimitRefusesWhatItCannotLoad) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
  const std::filesystem::path input =
      vektest::WriteFile("pressure.in.f32", vektest::FloatsToBytes(vektest::Random(5).Vector(256, -0.5f, 0.5f)));
  // Below the smallest limit at which the engine runs a tiny model, the
  // process cannot start (its libraries and static initialisers fail first).
  // Just above it the C++ runtime may have started without its emergency
  // buffer for exceptions, so that the first throw ends the process; the
  // runs start a margin above.
  const std::filesystem::path tiny = vektest::WriteJson("pressure_tiny.vek", CoreLSTM(2));
  size_t low = 1u << 20, high = 256u << 20;
  ASSERT_TRUE(Ran(RunEngineLimited(high, tiny, input)));
  while (high - low > (16u << 10)) {
    const size_t mid = low + (high - low) / 2;
    (Ran(RunEngineLimited(mid, tiny, input)) ? high : low) = mid;
  }
  const size_t start = high + (256u << 10);
  constexpr size_t kStep = 16u << 10;

  // The small files of the table above may load within the start-up limit's
  // margin; the 340 KB LSTM of these must meet the limit inside its load.
  auto old = [](json file) {
    file["version"] = "0.5.4";
    return file;
  };
  std::vector<std::pair<PressureCase, bool>> cases = {
      {{"340 KB core LSTM", [] { return Vek(CoreLSTM(100)); }}, true},
      {{"340 KB engine-own LSTM", [&] { return Vek(old(CoreLSTM(100))); }}, true},
      {{"composite of composites of a 340 KB LSTM", [] { return Vek(Container(Container(CoreLSTM(100)))); }}, true},
      {{"WaveNet conditioned on a core container of a 340 KB LSTM",
        [] { return Vek(ConditionedOn(CoreWaveNet(), Container(CoreLSTM(100)))); }},
       true},
  };
  for (const PressureCase& c : PressureCases()) cases.emplace_back(c, false);
  for (const auto& [c, large] : cases) {
    const File file = c.file();
    const std::filesystem::path model = vektest::WriteFile("pressure" + file.extension, file.text);
    size_t refused = 0;
    bool loaded = false;
    for (size_t limit = start; limit < start + (64u << 20) && !loaded; limit += kStep) {
      const EngineRun run = RunEngineLimited(limit, model, input);
      loaded = Ran(run);
      const bool refusal = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1 &&
                           run.err.find("FAILED to load model") != std::string::npos;
      ASSERT_TRUE(loaded || refusal) << c.what << " under " << limit << " bytes (" << limit - start
                                     << " above start-up): " << Describe(run.status) << "\n" << run.err;
      refused += refusal;
    }
    EXPECT_TRUE(loaded) << c.what;
    if (large) {
      EXPECT_GT(refused, 0u) << c.what << ": no limit made the load fail";
    }
  }
}

// --- memory follows the leaves, not the nesting ------------------------------------------------------

TEST(LoadPressure, NestedModelsCostAboutWhatTheirLeavesCost) {
  // A 300 KB LSTM at the bottom of the deepest accepted chain of each kind.
  const json leaf = CoreLSTM(100);
  const int depth = vek::common::kMaxModelNesting;
  struct Case {
    const char* what;
    json file;
    bool through_core;  // vek::get_dsp instead of the loader
  };
  const std::vector<Case> cases = {
      {"front-end composites", Nest(leaf, depth, Container), false},
      {"core containers", Nest(leaf, depth, Container), true},
      {"condition models", ConditionChain(leaf, depth), false},
      {"slimmable WaveNets' condition models",
       Nest(leaf, depth, [](json inner) { return ConditionedOn(Slimmable(CoreWaveNet()), std::move(inner)); }), false},
      {"a mix", Nest(leaf, depth, [n = 0](json inner) mutable {
         switch (n++ % 3) {
           case 0: return Container(std::move(inner));
           case 1: return ConditionedOn(CoreWaveNet(), std::move(inner));
           default: return ConditionedOn(Slimmable(CoreWaveNet()), std::move(inner));
         }
       }), false},
  };
  auto load = [](const json& doc, bool through_core) {
    if (through_core) {
      (void)vek::get_dsp(doc);
      return;
    }
    Ravlin::NeuralModelLoader loader;
    std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromJson(doc, ".vek", true));
    ASSERT_NE(model, nullptr);
  };
  const size_t alone = PeakBytes([&] { load(leaf, false); });
  for (const Case& c : cases) {
    // In a child with a time limit: the count of builds must not grow with
    // the nesting either.
    const int wait = InChild(
        [&] {
          const size_t nested = PeakBytes([&] { load(c.file, c.through_core); });
          std::fprintf(stderr, "%s: %zu bytes at the peak, the leaf alone %zu\n", c.what, nested, alone);
          // The caller's copy of the document is in both; beyond it, the
          // load may cost twice the leaf alone (the layers above it are small).
          return nested < 2 * alone + (1u << 20) ? 0 : 1;
        },
        30);
    EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << c.what << ": " << Describe(wait);
  }
}

// --- nesting depth and the stack ------------------------------------------------------------------------

TEST(LoadPressure, NestingIsBoundedAndEveryAcceptedFileLoadsOnA256KBStack) {
  const int limit = vek::common::kMaxModelNesting;
  // The nesting limit's refusal, or the document's own depth limit for a
  // long chain over deep metadata.
  const std::vector<std::string> refusals = {"more than " + std::to_string(limit) + " levels deep",
                                             "nested deeper than 512 levels"};
  // The metadata of the innermost file takes up the rest of the document's
  // 512 levels: the front end writes it out level by level.
  json deepMetadata = json::array();
  for (int i = 0; i < 370; ++i) deepMetadata = json::array({deepMetadata});
  json leafWithMetadata = CoreLSTM(8);
  leafWithMetadata["metadata"] = {{"notes", deepMetadata}};
  struct Case {
    const char* what;
    std::function<json(int)> chain;  // a file with this many models nested below the top
    int deep;                        // a long chain still within the document's depth limit
  };
  const std::vector<Case> cases = {
      {"condition models", [](int n) { return ConditionChain(CoreLSTM(8), n); }, 160},
      {"composites", [](int n) { return Nest(CoreLSTM(8), n, Container); }, 100},
      {"core containers below a WaveNet",
       [](int n) { return ConditionedOn(CoreWaveNet(), Nest(CoreLSTM(8), n - 1, Container)); }, 100},
      {"a mix",
       [](int n) {
         return Nest(CoreLSTM(8), n, [k = 0](json inner) mutable {
           return k++ % 2 ? Container(std::move(inner)) : ConditionedOn(Slimmable(CoreWaveNet()), std::move(inner));
         });
       },
       100},
      {"composites over deep metadata", [&](int n) { return Nest(leafWithMetadata, n, Container); }, 100},
  };
  for (const Case& c : cases) {
    struct Depth {
      int levels;
      bool accepted;
    };
    for (const Depth d : {Depth{limit, true}, Depth{limit + 1, false}, Depth{c.deep, false}}) {
      const File file = Vek(c.chain(d.levels));
      std::string message;
      size_t used = 0;
      const int wait = InChild(
          [&] {
            int outcome = kUnknownException;
            used = OnSmallStack(kHostStack, [&] { outcome = LoadAndRun(file, &message); });
            const bool named = message.find(refusals[0]) != std::string::npos ||
                               message.find(refusals[1]) != std::string::npos;
            if (outcome == kRefused && !named) {
              std::fprintf(stderr, "refused with: %s\n", message.c_str());
              return 10;
            }
            std::fprintf(stderr, "%s, %d levels: %zu bytes of stack\n", c.what, d.levels, used);
            return outcome;
          },
          30);
      ASSERT_TRUE(WIFEXITED(wait)) << c.what << ", " << d.levels << " levels: " << Describe(wait);
      EXPECT_EQ(WEXITSTATUS(wait), d.accepted ? kWorking : kRefused)
          << c.what << ", " << d.levels << " levels: " << Describe(wait);
    }
  }
  // Large models of one level load and prewarm on the same stack.
  const std::pair<const char*, json> large[] = {
      {"core LSTM of hidden size 256", CoreLSTM(256)},
      {"A2 fast WaveNet of 8 channels", Fixture("tests/core/wavenet/fixtures/a2/a2_ch8.vek")},
      {"gated WaveNet with groups", Fixture("tests/core/wavenet/fixtures/gated_groups.json")["model"]},
  };
  for (const auto& entry : large) {
    const char* what = entry.first;
    const File file = Vek(entry.second);
    const int wait = InChild(
        [&] {
          int outcome = kUnknownException;
          const size_t used = OnSmallStack(kHostStack, [&] { outcome = LoadAndRun(file); });
          std::fprintf(stderr, "%s: %zu bytes of stack\n", what, used);
          return outcome;
        },
        30);
    EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == kWorking) << what << ": " << Describe(wait);
  }
}

}  // namespace
