// The run-time-sized WaveNet against a float64 numpy reference of the same
// network (fixtures/make_fixtures.py), and its refusals of files it cannot run.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/NeuralModelLoader.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

using nlohmann::json;
using Ravlin::InternalWaveNetModelDyn;
using Ravlin::NeuralModel;
using Ravlin::NeuralModelLoader;

namespace {

std::string Fixture(const std::string& name) { return vektest::SourcePath("tests/internal/wavenet/fixtures/" + name).string(); }

std::vector<float> ReadFloats(const std::string& name) { return vektest::BytesToFloats(vektest::ReadFile(Fixture(name))); }

// The buffer size is set before the file is read, because the created model takes its frame limit
// from it. The loader is destroyed on return, so the model has to outlive it.
std::unique_ptr<NeuralModel> Load(const std::string& path, bool prewarm, int maxBuffer = 4096) {
  NeuralModelLoader loader;
  loader.maxAudioBufferSize = maxBuffer;
  return std::unique_ptr<NeuralModel>(loader.CreateFromFile(path, prewarm));
}

// The name is the stem of four files: ".vek", ".in.f32", ".cold.f32" and ".warm.f32". The block is
// used twice, as the loader's buffer size and as the block length of the stream.
struct FixtureCase {
  const char* name;
  size_t block;
};

class WaveNetDynFixture : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(WaveNetDynFixture, MatchesReferenceColdAndPrewarmed) {
  const auto& c = GetParam();
  const auto input = ReadFloats(std::string(c.name) + ".in.f32");
  for (bool prewarm : {false, true}) {
    const auto expected = ReadFloats(std::string(c.name) + (prewarm ? ".warm.f32" : ".cold.f32"));
    // Passing the block as buffer size changes the chunking too: a limit of 1 runs single frames,
    // while 65 is capped at 64, so each block of 65 needs a second chunk.
    auto model = Load(Fixture(std::string(c.name) + ".vek"), prewarm, static_cast<int>(c.block));
    // Stops here if the loader chose another model class or returned null, since the lines below
    // dereference the model.
    ASSERT_NE(dynamic_cast<InternalWaveNetModelDyn*>(model.get()), nullptr);
    EXPECT_FALSE(model->IsStatic());
    EXPECT_EQ(model->GetSampleRate(), 44100.0f);
    const auto out = vektest::Stream(*model, input, {c.block});
    EXPECT_LT(vektest::MaxAbsDiff(out, expected), 2e-5) << c.name << " block " << c.block << " prewarm " << prewarm;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WaveNetDynFixture,
                         ::testing::Values(FixtureCase{"one_array", 1}, FixtureCase{"one_array", 65},
                                           FixtureCase{"three_arrays", 7}, FixtureCase{"three_arrays", 256},
                                           FixtureCase{"long_two_arrays", 64}, FixtureCase{"long_two_arrays", 4096}),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in a name, and
                           // each name must be unique. The block is appended because every stem
                           // occurs twice, as in "one_array_block65".
                           return std::string(info.param.name) + "_block" + std::to_string(info.param.block);
                         });

TEST(WaveNetDyn, BlockCuttingDoesNotChangeOutput) {
  const auto input = ReadFloats("long_two_arrays.in.f32");
  auto reference = Load(Fixture("long_two_arrays.vek"), true);
  // The reference runs one frame per call, so each later block size is compared with the finest
  // possible cut. The comparison allows 4e-6 rather than asking for equal bits.
  const auto expected = vektest::Stream(*reference, input, {1});
  for (size_t block : {7, 64, 65, 256, 4096}) {
    auto model = Load(Fixture("long_two_arrays.vek"), true, static_cast<int>(block));
    EXPECT_LT(vektest::MaxAbsDiff(vektest::Stream(*model, input, {block}), expected), 4e-6) << "block " << block;
  }
  // A frame limit below 64 splits every block into smaller chunks.
  auto model = Load(Fixture("long_two_arrays.vek"), true, 50);
  // The cast is unchecked. It relies on this fixture loading as the run-time-sized class, which
  // MatchesReferenceColdAndPrewarmed asserts for the same file.
  EXPECT_EQ(static_cast<InternalWaveNetModelDyn&>(*model).model->maxFrameCount, 50u);
  // With the limit at 50, a block of 130 cannot pass in fewer than three chunks, for example 50,
  // 50 and 30.
  EXPECT_LT(vektest::MaxAbsDiff(vektest::Stream(*model, input, {130}), expected), 4e-6);
}

TEST(WaveNetDyn, FrameLimitFromBufferSize) {
  auto model = Load(Fixture("one_array.vek"), false);
  auto& dyn = static_cast<InternalWaveNetModelDyn&>(*model);
  // Sizes from 1 to 64 become the limit themselves; zero, negative and larger sizes give 64. The
  // order matters: going from 1 to 64 shows that the limit of a model already built can be raised
  // again as well as lowered.
  const std::pair<int, size_t> cases[] = {{200, 64}, {-5, 64}, {48, 48}, {1, 1}, {64, 64}, {0, 64}};
  for (auto [size, expected] : cases) {
    dyn.SetMaxAudioBufferSize(size);
    EXPECT_EQ(dyn.model->maxFrameCount, expected) << size;
  }
  // A model built without a loader keeps the full chunk.
  InternalWaveNetModelDyn direct;
  direct.CreateModelFromVEKJson(vektest::ReadJson(Fixture("one_array.vek")));
  EXPECT_EQ(direct.model->maxFrameCount, 64u);
}

TEST(WaveNetDyn, ExtraWeightsAreIgnored) {
  json doc = vektest::ReadJson(Fixture("three_arrays.vek"));
  const auto input = ReadFloats("three_arrays.in.f32");
  auto plain = Load(Fixture("three_arrays.vek"), true);
  // The surplus goes at the end, after the 1209 values this layout reads. A value as large as 123
  // would show in the output if it were used, and the comparison below is exact.
  for (int i = 0; i < 5; ++i) doc["weights"].push_back(123.0f);
  auto longer = Load(vektest::WriteJson("extra.vek", doc).string(), true);
  EXPECT_EQ(vektest::Stream(*plain, input, {64}), vektest::Stream(*longer, input, {64}));
}

TEST(WaveNetDyn, PrewarmSettlesToSilence) {
  auto model = Load(Fixture("long_two_arrays.vek"), true);
  // The settled output need not be zero, since biases can leave a constant, so each sample is
  // compared with the first one instead of with 0.
  const auto out = vektest::Stream(*model, std::vector<float>(3000, 0.0f), {64});
  for (float v : out) ASSERT_NEAR(v, out[0], 1e-6);
}

TEST(WaveNetDyn, StaggeredWritePositions) {
  json doc = vektest::ReadJson(Fixture("one_array.vek"));
  auto& a = doc["config"]["layers"][0];
  a["kernel_size"] = 1;  // R = 0: history of exactly 1600 columns
  // 26 layers go two past the point where the staggering starts over, so both the full cycle and
  // its restart can be checked.
  a["dilations"] = std::vector<int>(26, 1);
  // The list only has to be long enough, because surplus weights are ignored. Equal values are
  // sufficient, as this test looks at positions and not at sound.
  doc["weights"] = std::vector<float>(4000, 0.01f);
  InternalWaveNetModelDyn model;
  model.CreateModelFromVEKJson(doc);
  const auto& layers = model.model->arrays[0].layers;
  EXPECT_EQ(layers[0].history.cols(), 1600);
  // Layer k starts 64 (k + 1) columns before the end. That holds up to layer 23, at 1600 - 1536 =
  // 64. Layer 24 would come to 1600 - 1600 = 0, so the pattern restarts there at 1536, the same
  // position as layer 0.
  EXPECT_EQ(layers[0].writePos, 1600u - 64u);
  EXPECT_EQ(layers[23].writePos, 1600u - 1536u);
  EXPECT_EQ(layers[24].writePos, 1600u - 64u);
  EXPECT_EQ(layers[25].writePos, 1600u - 128u);
  // Many chunks through kernel-1 layers: rewinds copy nothing and stay in range.
  std::vector<float> in(64 * 60, 0.25f), out(in.size());
  // 60 chunks of 64 are 3840 frames, more than twice the 1600 columns, so every layer has to
  // rewind along the way.
  model.Process(in.data(), out.data(), in.size());
  // The invariant between calls: a full chunk of 64 columns always fits behind the write position,
  // so the next chunk can be written without a check in between.
  for (const auto& l : layers) EXPECT_LE(l.writePos + 64, 1600u);
}

TEST(WaveNetDyn, ProcessAllocatesNothing) {
  auto model = Load(Fixture("long_two_arrays.vek"), true);
  std::vector<float> in(4096, 0.1f), out(4096);
  // Counting starts only after the model and both buffers exist, since their own allocations would
  // otherwise be counted. The 4096 frames run through many chunks in one call.
  vektest::StartCountingAllocations();
  model->Process(in.data(), out.data(), in.size());
  EXPECT_EQ(vektest::StopCountingAllocations(), 0u);
}

TEST(WaveNetDyn, PrewarmAllocatesNothing) {
  auto model = Load(Fixture("long_two_arrays.vek"), true);
  vektest::StartCountingAllocations();
  // Load has already prewarmed the model once, so this counts a repeated prewarm on a model in
  // use.
  model->Prewarm();
  EXPECT_EQ(vektest::StopCountingAllocations(), 0u);
}

// ---------------------------------------------------------------------------
// Files the model cannot run are refused before anything is processed.

json Base() { return vektest::ReadJson(Fixture("three_arrays.vek")); }

// The edit is a plain function pointer, so its lambda may capture nothing. The text in "what" also
// becomes the test's name and must stay unique once its spaces are replaced.
struct Refusal {
  const char* what;
  void (*edit)(json&);
  const char* message;  // the refusal's message contains this
};

class WaveNetDynRefusal : public ::testing::TestWithParam<Refusal> {};

// Each case edits a fresh copy of the three-array fixture and expects a std::runtime_error. The
// JSON library's exceptions do not derive from that class, so one of them would escape the catch
// and fail the test.
TEST_P(WaveNetDynRefusal, IsAClearError) {
  json doc = Base();
  GetParam().edit(doc);
  InternalWaveNetModelDyn model;
  try {
    model.CreateModelFromVEKJson(doc);
    ADD_FAILURE() << GetParam().what << ": not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
  EXPECT_EQ(model.model, nullptr);
  // The output starts at 1, so the zero checked below must have been written by Process.
  std::vector<float> in(16, 0.5f), out(16, 1.0f);
  model.Process(in.data(), out.data(), in.size());  // unbuilt: silence, no crash
  EXPECT_EQ(out[0], 0.0f);
}

// The unary plus turns the lambda into the function pointer that Refusal holds. The macro has one
// parameter, so a comma in the body must stand inside parentheses; braces alone do not protect it.
#define EDIT(body) +[](json& d) { body; }
// Each edit breaks one rule, but may upset others, and the expected message shows which test comes
// first. Channels of 2^33 in array 2 also no longer match the previous head size, yet the size
// error is reported. Likewise a changed kernel size is refused for itself and not through the
// weight count. The figure 1209 belongs to the unedited fixture and changes with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveNetDynRefusal,
    ::testing::Values(
        Refusal{"one weight short", EDIT(d["weights"].erase(d["weights"].size() - 1)),
                "WaveNet model: the weight list holds 1208 values but the layout needs 1209"},
        Refusal{"no weights", EDIT(d["weights"] = json::array()),
                "WaveNet model: the weight list holds 0 values but the layout needs 1209"},
        Refusal{"no arrays", EDIT(d["config"]["layers"] = json::array()),
                "WaveNet model: the configuration has no layer arrays"},
        Refusal{"array without layers", EDIT(d["config"]["layers"][1]["dilations"] = json::array()),
                "WaveNet model: layer array 1 has no layers"},
        Refusal{"kernel size 0", EDIT(d["config"]["layers"][0]["kernel_size"] = 0),
                "layer array 0: \"channels\", \"head_size\" and \"kernel_size\" must be at least 1"},
        Refusal{"channels 0", EDIT(d["config"]["layers"][2]["channels"] = 0),
                "layer array 2: \"channels\", \"head_size\" and \"kernel_size\" must be at least 1"},
        Refusal{"head size 0", EDIT(d["config"]["layers"][2]["head_size"] = 0),
                "layer array 2: \"channels\", \"head_size\" and \"kernel_size\" must be at least 1"},
        Refusal{"first input size 2", EDIT(d["config"]["layers"][0]["input_size"] = 2),
                "layer array 0: \"input_size\" must be 1"},
        Refusal{"condition size 2", EDIT(d["config"]["layers"][1]["condition_size"] = 2),
                "layer array 1: \"condition_size\" must be 1"},
        Refusal{"input does not chain", EDIT(d["config"]["layers"][1]["input_size"] = 5),
                "layer array 1: \"input_size\" 5 does not match the previous array's \"channels\""},
        Refusal{"channels do not chain", EDIT(d["config"]["layers"][1]["channels"] = 4),
                "layer array 1: \"channels\" 4 does not match the previous array's \"head_size\""},
        Refusal{"gated", EDIT(d["config"]["layers"][1]["gated"] = true),
                "layer array 1: gated layers are not supported"},
        Refusal{"gating mode", EDIT(d["config"]["layers"][0]["gating_mode"] = "blended"),
                "layer array 0: only \"gating_mode\" \"none\" is supported"},
        Refusal{"other activation", EDIT(d["config"]["layers"][0]["activation"] = "ReLU"),
                "layer array 0: only the \"Tanh\" activation is supported"},
        Refusal{"activation object", EDIT(d["config"]["layers"][0]["activation"] = json({{"type", "Sigmoid"}})),
                "layer array 0: only the \"Tanh\" activation is supported"},
        Refusal{"huge dilation", EDIT(d["config"]["layers"][1]["dilations"][0] = 1ULL << 40),
                "layer array 1: a dilation is too large"},
        Refusal{"negative dilation", EDIT(d["config"]["layers"][1]["dilations"][0] = -1),
                "layer array 1: \"dilations\" must be a non-negative whole number, but is -1"},
        Refusal{"huge channels", EDIT(d["config"]["layers"][2]["channels"] = 1ULL << 33),
                "layer array 2: sizes are too large"},
        Refusal{"negative kernel", EDIT(d["config"]["layers"][0]["kernel_size"] = -3),
                "layer array 0: \"kernel_size\" must be a non-negative whole number, but is -3"}),
    [](const auto& info) {
      std::string name = info.param.what;
      // Turns "kernel size 0" into "kernel_size_0". The cast is needed because isalnum is
      // undefined for negative char values.
      for (auto& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// A missing key gives out_of_range and a value of the wrong kind gives type_error. The document is
// read anew before each edit, as an earlier fault would otherwise raise first.
TEST(WaveNetDyn, MalformedKeysRaiseTheJsonLibrarysErrors) {
  json doc = Base();
  doc["config"]["layers"][0].erase("head_bias");
  EXPECT_THROW(InternalWaveNetModelDyn().CreateModelFromVEKJson(doc), json::out_of_range);
  doc = Base();
  doc["config"]["layers"][0]["channels"] = "six";
  EXPECT_THROW(InternalWaveNetModelDyn().CreateModelFromVEKJson(doc), json::type_error);
  doc = Base();
  doc["config"]["layers"][1] = 5;
  EXPECT_THROW(InternalWaveNetModelDyn().CreateModelFromVEKJson(doc), json::type_error);
  doc = Base();
  doc.erase("weights");
  EXPECT_THROW(InternalWaveNetModelDyn().CreateModelFromVEKJson(doc), json::out_of_range);
}

TEST(WaveNetDyn, TanhActivationIsAccepted) {
  json doc = Base();
  // Covers two spellings besides the fixture's own: an object with a "type" in array 0, and no
  // "activation" key at all in array 1.
  doc["config"]["layers"][0]["activation"] = json({{"type", "Tanh"}});
  doc["config"]["layers"][1].erase("activation");
  InternalWaveNetModelDyn model;
  EXPECT_TRUE(model.CreateModelFromVEKJson(doc));
}

}  // namespace
