// A host that changes its block size: a size the model refuses (negative, past
// the cap, or more memory than there is) leaves every family exactly as it
// was, so that the host's restore of its old size runs as a fresh model does.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dsp.h"
#include "frontend/NeuralModelLoader.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kBlock = 64;
const std::vector<size_t> kBlocks = {1, 63, 64, 7, 3, 64};

json Weights(size_t n, uint64_t seed) { return json(vektest::Random(seed).Vector(n, -0.4f, 0.4f)); }

json WaveNetLayers(int channels, std::vector<int> dilations) {
  return {{"layers",
           {{{"input_size", 1},
             {"condition_size", 1},
             {"channels", channels},
             {"bottleneck", channels},
             {"head_size", 1},
             {"head_bias", false},
             {"kernel_size", 2},
             {"dilations", dilations},
             {"activation", "Tanh"}}}},
          {"head_scale", 1.0},
          {"in_channels", 1}};
}

// channels 2, dilations {1, 2}: 2 + 2 * 18 + 2 + 1 weights.
json CoreWaveNet() {
  return {{"version", "0.6.0"}, {"architecture", "WaveNet"}, {"config", WaveNetLayers(2, {1, 2})}, {"weights", Weights(41, 1)}};
}

json CoreLSTM() {
  return {{"version", "0.6.0"},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}, {"in_channels", 1}, {"out_channels", 1}}},
          {"weights", Weights(39, 2)}};
}

json Slimmable() {
  json file = CoreWaveNet();
  file["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"},
                                              {"kwargs", {{"allowed_channels", {1, 2}}}}};
  return file;
}

json WithCondition(json condition) {
  json file = CoreWaveNet();
  file["config"]["condition_dsp"] = std::move(condition);
  return file;
}

json ContainerOf(std::vector<json> models) {
  json submodels = json::array();
  for (size_t i = 0; i < models.size(); ++i)
    submodels.push_back({{"max_value", double(i + 1) / double(models.size())}, {"model", models[i]}});
  return {{"version", "0.6.0"}, {"architecture", "SlimmableContainer"}, {"config", {{"submodels", submodels}}},
          {"weights", json::array()}};
}

json EngineWaveNet() {
  json file = CoreWaveNet();
  file["version"] = "0.5.4";
  return file;
}

json EngineLSTM() {
  return {{"version", "0.5.4"},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", 1}, {"hidden_size", 8}}},
          {"weights", Weights(4 * 8 * 9 + 32 + 16 + 9, 3)}};
}

json EngineLSTMDyn() {
  return {{"version", "0.5.4"},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", 1}, {"hidden_size", 5}}},
          {"weights", Weights(4 * 5 * 6 + 20 + 10 + 6, 4)}};
}

json KerasLayers() {
  return {{"in_shape", {nullptr, nullptr, 1}},
          {"layers",
           {{{"type", "conv1d"},
             {"shape", {nullptr, nullptr, 2}},
             {"kernel_size", {2}},
             {"dilation", {1}},
             {"groups", 1},
             {"weights", {{{{0.1, 0.2}}, {{0.3, 0.4}}}, {0.0, 0.0}}}},
            {{"type", "dense"}, {"shape", {nullptr, 1}}, {"activation", "tanh"}, {"weights", {{{0.5}, {0.5}}, {0.1}}}}}}};
}

struct Family {
  const char* name;
  const char* extension;
  std::function<json()> make;
};

const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"core WaveNet", ".vek", CoreWaveNet},
      {"slimmable WaveNet", ".vek", Slimmable},
      {"WaveNet conditioned by an LSTM", ".vek", [] { return WithCondition(CoreLSTM()); }},
      {"WaveNet conditioned by a WaveNet", ".vek", [] { return WithCondition(CoreWaveNet()); }},
      {"WaveNet conditioned by a container", ".vek", [] { return WithCondition(ContainerOf({CoreLSTM(), CoreWaveNet()})); }},
      {"core LSTM", ".vek", CoreLSTM},
      {"composite of an LSTM and a WaveNet", ".vek", [] { return ContainerOf({CoreLSTM(), CoreWaveNet()}); }},
      {"engine WaveNet", ".vek", EngineWaveNet},
      {"engine LSTM (fixed size)", ".vek", EngineLSTM},
      {"engine LSTM (run-time size)", ".vek", EngineLSTMDyn},
      {"layer library", ".json", KerasLayers},
  };
  return families;
}

std::unique_ptr<Ravlin::NeuralModel> Load(const json& doc, const char* extension) {
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = kBlock;
  std::istringstream stream(doc.dump());
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromStream(stream, extension, true));
  if (!model) throw std::runtime_error("no model");
  return model;
}

std::vector<float> Signal() {
  std::vector<float> input = vektest::Random(7).Vector(600, -0.5f, 0.5f);
  return input;
}

bool AllZero(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

// Every family, every refused size: after the refusal (an exception the host
// can catch, or a size the model has no use for) the host's restore of its old
// block size gives a model that streams exactly as a fresh one.
TEST(Resize, RefusedSizeLeavesEveryFamilyAsItWas) {
  const int sizes[] = {-1, INT_MIN, vek::kMaxBufferFrames + 1, 1 << 30, INT_MAX};
  for (const Family& family : Families()) {
    const json doc = family.make();
    auto fresh = Load(doc, family.extension);
    const std::vector<float> want = vektest::Stream(*fresh, Signal(), kBlocks);
    ASSERT_FALSE(AllZero(want)) << family.name;
    for (int size : sizes) {
      auto model = Load(doc, family.extension);
      try {
        model->SetMaxAudioBufferSize(size);
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()), "std::bad_alloc") << family.name << " at " << size;
      }
      model->SetMaxAudioBufferSize(kBlock);
      EXPECT_EQ(vektest::Stream(*model, Signal(), kBlocks), want) << family.name << " after size " << size;
    }
  }
}

// The core refuses with a message that names the size and the range, before
// anything is stored: the model's recorded size stays.
TEST(Resize, CoreModelsRefuseOutOfRangeSizesBeforeStoringThem) {
  struct Case {
    const char* name;
    json doc;
  };
  const Case cases[] = {{"core WaveNet", CoreWaveNet()},
                        {"slimmable WaveNet", Slimmable()},
                        {"WaveNet conditioned by a WaveNet", WithCondition(CoreWaveNet())},
                        {"core LSTM", CoreLSTM()}};
  for (const Case& c : cases) {
    auto model = Load(c.doc, ".vek");
    for (int size : {-1, vek::kMaxBufferFrames + 1, 1 << 30}) {
      try {
        model->SetMaxAudioBufferSize(size);
        ADD_FAILURE() << c.name << " took " << size;
      } catch (const std::length_error& e) {
        EXPECT_NE(std::string(e.what()).find("(" + std::to_string(size) + ")"), std::string::npos) << e.what();
      }
    }
    // The largest size is taken, and the model runs at it.
    model->SetMaxAudioBufferSize(vek::kMaxBufferFrames);
    const std::vector<float> input(vek::kMaxBufferFrames, 0.25f);
    EXPECT_FALSE(AllZero(vektest::Stream(*model, input, {size_t(vek::kMaxBufferFrames)}))) << c.name;
  }
}

// Out of memory halfway through a resize (an address-space limit in a child
// process): the model keeps its old buffers and, restored, streams as before.
TEST(Resize, AllocationFailureLeavesTheOldBuffers) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  // 32 channels, 6 layers: about 1400 rows of block buffers, 370 MB at the
  // largest block (within the cap).
  struct Case {
    const char* name;
    json doc;
  };
  json wide = {{"version", "0.6.0"},
               {"architecture", "WaveNet"},
               {"config", WaveNetLayers(32, {1, 2, 4, 8, 16, 32})}};
  const size_t weights = 32 + 6 * (32 * 32 * 2 + 32 + 32 + 32 * 32 + 32) + 32 + 1;
  wide["weights"] = Weights(weights, 9);
  const Case cases[] = {{"wide core WaveNet", wide},
                        {"conditioned by the wide WaveNet", [&] {
                           json file = CoreWaveNet();
                           file["config"]["condition_dsp"] = wide;
                           return file;
                         }()},
                        {"composite of a small and a wide WaveNet", ContainerOf({CoreWaveNet(), wide})}};
  for (const Case& c : cases) {
    auto reference = Load(c.doc, ".vek");
    const std::vector<float> want = vektest::Stream(*reference, Signal(), kBlocks);
    auto model = Load(c.doc, ".vek");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The limit: what the process maps now plus 200 MB.
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(200) << 20);
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
      // An emulator (qemu-user) does not apply the limit to its guest.
      if (void* probe = std::malloc(size_t(400) << 20)) {
        std::free(probe);
        _exit(4);
      }
      bool refused = false;
      try {
        model->SetMaxAudioBufferSize(vek::kMaxBufferFrames);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      model->SetMaxAudioBufferSize(kBlock);
      const bool same = vektest::Stream(*model, Signal(), kBlocks) == want;
      _exit(!refused ? 2 : same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": the child died (signal " << WTERMSIG(status) << ")";
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the address-space limit is not applied here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << (WEXITSTATUS(status) == 2 ? ": no allocation failed" : "");
  }
}

// vek_engine takes any block size: blocks longer than the models' cap go to
// the model in pieces, with the output of a stream cut into small blocks.
TEST(Resize, EngineBlocksAboveTheCapRunInPieces) {
  json file = CoreWaveNet();
  const auto path = vektest::WriteJson("resize_engine.vek", file);
  const std::vector<float> input = vektest::Random(11).Vector(size_t(vek::kMaxBufferFrames) * 2 + 500, -0.5f, 0.5f);
  const std::string bytes = vektest::FloatsToBytes(input);
  const auto small = vektest::RunEngine({path.string(), "256"}, bytes);
  ASSERT_EQ(small.exitCode, 0) << small.err;
  for (int block : {vek::kMaxBufferFrames + 1, vek::kMaxBufferFrames * 2 + 100}) {
    const auto large = vektest::RunEngine({path.string(), std::to_string(block)}, bytes);
    ASSERT_EQ(large.exitCode, 0) << large.err;
    EXPECT_NE(large.err.find("block_size=" + std::to_string(block)), std::string::npos) << large.err;
    EXPECT_EQ(vektest::BytesToFloats(large.out), vektest::BytesToFloats(small.out)) << block;
  }
}

}  // namespace
