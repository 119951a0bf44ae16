// The fast model of the fixed 23-layer WaveNet layout: its shape test, its
// weight loading, and its output against a float64 numpy reference and
// against the general WaveNet on the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/get_dsp.h"
#include "core/wavenet/a2_fast.h"
#include "core/wavenet/model.h"
#include "support/A2Layout.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using vek::wavenet::a2_fast::create_a2_fast_config;
using vek::wavenet::a2_fast::is_a2_shape;

// Parses the file anew on each call, so a test may edit the returned document without touching
// another test's copy.
json Fixture(const std::string& name) {
  return vektest::ReadJson(vektest::SourcePath("tests/core/wavenet/fixtures/a2/" + name));
}

std::vector<float> Floats(const json& values) { return values.get<std::vector<float>>(); }

// The 8-channel layout unless a width is given.
json A2Config(int channels = 8) { return vektest::A2Config(channels); }

// Signed, so that the tests can step one below and above the exact count.
int WeightCount(int ch) { return static_cast<int>(vektest::A2WeightCount(ch)); }

// Both steps may throw, the first for a shape that is not the layout and the second for a weight
// list of the wrong length. Tests that expect a throw therefore wrap the whole call. The weights
// are taken by value, so a caller's list survives the build and can be reused.
std::unique_ptr<vek::DSP> BuildFast(const json& config, std::vector<float> weights, double rate = -1) {
  return create_a2_fast_config(config, rate)->create(std::move(weights), rate);
}

// The general WaveNet read from the same configuration.
std::unique_ptr<vek::DSP> BuildGeneral(const json& config, std::vector<float> weights, double rate = -1) {
  // No shape test stands on this path, so a configuration that the fast model would take still
  // gives the general WaveNet here.
  vek::wavenet::WaveNetConfig parsed = vek::wavenet::parse_config_json(config, rate);
  return parsed.create(std::move(weights), rate);
}

using vektest::Stream;

// The prewarm switch has to be set before Reset, which otherwise runs silence through the model.
// Two models prepared this way start from the same cold history, so their samples can be compared
// from the first frame on.
void ResetQuiet(vek::DSP& model, int max_block) {
  model.SetPrewarmOnReset(false);
  model.Reset(48000, max_block);
}

// --- shape test --------------------------------------------------------------------------

struct ShapeCase {
  // Printed when a check fails, since all the cases share one loop.
  const char* name;
  std::function<void(json&)> edit;  // applied to the 8-channel layout
  // Also settles what the channel output must hold afterwards: 8 when accepted, its old value when
  // refused.
  bool expected;
};

// Each case departs from the accepted layout in one respect, so a wrong answer points at one rule.
// Two cases need their numbers. 0.01f stored as a double is not exactly 0.01, so the slope test
// has to absorb float rounding and still refuse 0.0102. 4294967304 is 2^32 + 8, which cut to 32
// bits would read as the accepted width 8.
TEST(A2Shape, AcceptsTheLayoutAndRefusesEveryDeparture) {
  // The return type must be spelled out as a reference. With a plain auto return the lambda would
  // hand back a copy and the edits would be lost.
  auto layer = [](json& c) -> json& { return c["layers"][0]; };
  const std::vector<ShapeCase> cases = {
      {"as written", [](json&) {}, true},
      {"input_size 1.0", [&](json& c) { layer(c)["input_size"] = 1.0; }, true},
      {"slope 0.01 as float", [&](json& c) { layer(c)["activation"][5]["negative_slope"] = 0.01f; }, true},
      {"gating_mode all none", [&](json& c) { layer(c)["gating_mode"] = std::vector<std::string>(23, "none"); }, true},
      {"secondary_activation all null", [&](json& c) { layer(c)["secondary_activation"] = std::vector<json>(23); }, true},
      {"head1x1 true (not an object)", [&](json& c) { layer(c)["head1x1"] = true; }, true},
      {"head1x1 empty object", [&](json& c) { layer(c)["head1x1"] = json::object(); }, true},
      {"film false", [&](json& c) { layer(c)["conv_post_film"] = false; }, true},
      {"film inactive object", [&](json& c) { layer(c)["head1x1_post_film"] = {{"active", false}}; }, true},
      {"film empty object (taken, weights decide)", [&](json& c) { layer(c)["conv_pre_film"] = json::object(); }, true},
      {"gated true, not read", [&](json& c) { layer(c)["gated"] = true; }, true},
      {"condition_dsp beside it (the fast model has none)", [&](json& c) { c["condition_dsp"] = json::object(); },
       false},
      {"condition_dsp null", [&](json& c) { c["condition_dsp"] = nullptr; }, true},
      {"head_scale unsigned", [](json& c) { c["head_scale"] = 2u; }, true},
      {"bottleneck absent", [&](json& c) { layer(c).erase("bottleneck"); }, false},
      {"channels and bottleneck 4", [&](json& c) { layer(c)["channels"] = layer(c)["bottleneck"] = 4; }, false},
      {"bottleneck differs", [&](json& c) { layer(c)["bottleneck"] = 3; }, false},
      {"kernel size 6.0", [&](json& c) { layer(c)["kernel_sizes"][3] = 6.0; }, false},
      {"22 kernel sizes", [&](json& c) { layer(c)["kernel_sizes"].erase(22); }, false},
      {"dilation changed", [&](json& c) { layer(c)["dilations"][15] = 12; }, false},
      {"dilations swapped", [&](json& c) { std::swap(layer(c)["dilations"][0], layer(c)["dilations"][1]); }, false},
      {"slope missing", [&](json& c) { layer(c)["activation"][22].erase("negative_slope"); }, false},
      {"slope 0.0102", [&](json& c) { layer(c)["activation"][0]["negative_slope"] = 0.0102; }, false},
      {"activation Tanh", [&](json& c) { layer(c)["activation"][7]["type"] = "Tanh"; }, false},
      {"activation given once", [&](json& c) { layer(c)["activation"] = layer(c)["activation"][0]; }, false},
      {"activation as a name", [&](json& c) { layer(c)["activation"] = "LeakyReLU"; }, false},
      {"gating_mode a single string", [&](json& c) { layer(c)["gating_mode"] = "none"; }, false},
      {"22 gating modes", [&](json& c) { layer(c)["gating_mode"] = std::vector<std::string>(22, "none"); }, false},
      {"one gated layer", [&](json& c) {
         // The full list of 23 "none" entries is accepted by itself, as a case above shows, so
         // entry 4 alone causes the refusal.
         layer(c)["gating_mode"] = std::vector<std::string>(23, "none");
         layer(c)["gating_mode"][4] = "gated";
       }, false},
      {"a secondary activation", [&](json& c) {
         // Default-constructed json values are null, and 23 nulls are accepted above, so the one
         // named activation is what gets refused.
         layer(c)["secondary_activation"] = std::vector<json>(23);
         layer(c)["secondary_activation"][0] = "Sigmoid";
       }, false},
      {"head1x1 active", [&](json& c) { layer(c)["head1x1"] = {{"active", true}}; }, false},
      {"no layer1x1", [&](json& c) { layer(c).erase("layer1x1"); }, false},
      {"layer1x1 without active", [&](json& c) { layer(c)["layer1x1"] = json::object(); }, false},
      {"layer1x1 grouped", [&](json& c) { layer(c)["layer1x1"]["groups"] = 2; }, false},
      {"head without bias", [&](json& c) { layer(c)["head"]["bias"] = false; }, false},
      {"head of 15 taps", [&](json& c) { layer(c)["head"]["kernel_size"] = 15; }, false},
      {"film true", [&](json& c) { layer(c)["activation_pre_film"] = true; }, false},
      {"film a number", [&](json& c) { layer(c)["layer1x1_post_film"] = 0; }, false},
      {"film active", [&](json& c) { layer(c)["input_mixin_post_film"] = {{"active", true}}; }, false},
      {"grouped input", [&](json& c) { layer(c)["groups_input"] = 2; }, false},
      {"grouped mixin", [&](json& c) { layer(c)["groups_input_mixin"] = 8; }, false},
      {"slimmable object", [&](json& c) { layer(c)["slimmable"] = json::object(); }, false},
      {"condition_size 2", [&](json& c) { layer(c)["condition_size"] = 2; }, false},
      {"input_size absent", [&](json& c) { layer(c).erase("input_size"); }, false},
      {"in_channels 2", [](json& c) { c["in_channels"] = 2; }, false},
      {"post-stack head", [](json& c) { c["head"] = json::object(); }, false},
      {"head_scale missing", [](json& c) { c.erase("head_scale"); }, false},
      {"head_scale a string", [](json& c) { c["head_scale"] = "1"; }, false},
      {"two layer arrays", [](json& c) { c["layers"].push_back(c["layers"][0]); }, false},
      {"layers an object", [](json& c) { c["layers"] = c["layers"][0]; }, false},
      {"not an object", [](json& c) { c = json::array({c}); }, false},
      {"channels beyond 32 bits", [&](json& c) { layer(c)["channels"] = layer(c)["bottleneck"] = 4294967304LL; }, false},
  };
  for (const ShapeCase& test : cases) {
    // A fresh layout for every case keeps the edits from adding up.
    json config = A2Config();
    test.edit(config);
    // Neither a width nor a likely default, so any write to it during a refusal shows up.
    int channels = -7;
    EXPECT_EQ(is_a2_shape(config, &channels), test.expected) << test.name;
    EXPECT_EQ(channels, test.expected ? 8 : -7) << test.name;
    // The channel output is optional: a null pointer must give the same answer.
    EXPECT_EQ(is_a2_shape(config, nullptr), test.expected) << test.name;
  }
  // The table edits only the 8-channel layout, so the other width is checked here. Starting from 0
  // proves that the 3 was written by the call.
  int channels = 0;
  EXPECT_TRUE(is_a2_shape(A2Config(3), &channels));
  EXPECT_EQ(channels, 3);
}

// A value of the wrong JSON type in these places raises an exception instead of giving false, so a
// caller of the shape test must be ready for both. Not every odd type ends this way: the table
// above has a string head_scale and a kernel size of 6.0 that are simply refused.
TEST(A2Shape, WronglyTypedValuesRaiseTheLibraryError) {
  auto layer = [](json& c) -> json& { return c["layers"][0]; };
  const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
      {"channels a string", [&](json& c) { layer(c)["channels"] = "8"; }},
      {"activation type a number", [&](json& c) { layer(c)["activation"][3]["type"] = 5; }},
      {"slope a string", [&](json& c) { layer(c)["activation"][3]["negative_slope"] = "0.01"; }},
      {"head1x1 active a number", [&](json& c) { layer(c)["head1x1"] = {{"active", 1}}; }},
      {"film active a string", [&](json& c) { layer(c)["conv_pre_film"] = {{"active", "no"}}; }},
      {"layer array a string", [](json& c) { c["layers"][0] = "layer"; }},
      {"in_channels null", [](json& c) { c["in_channels"] = nullptr; }},
  };
  for (const auto& [name, edit] : cases) {
    json config = A2Config();
    edit(config);
    EXPECT_THROW(is_a2_shape(config, nullptr), json::type_error) << name;
  }
}

// The refusal comes from create_a2_fast_config itself, before any weights are handed over.
TEST(A2Shape, CreateRefusesAnotherShape) {
  json config = A2Config();
  config["layers"][0]["channels"] = 4;
  try {
    create_a2_fast_config(config, 48000);
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // sees only what the call threw.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The text is compared whole, so rewording the message in the model means changing it here
    // too.
    EXPECT_STREQ(e.what(), "create_a2_fast_config: config does not match A2 shape");
  }
}

// --- weights -------------------------------------------------------------------------

TEST(A2Weights, TheListMustMatchTheLayoutExactly) {
  for (int ch : {3, 8}) {
    const int exact = WeightCount(ch);
    // The literal counts pin the helper down. Without them, a helper and a loader that were wrong
    // in the same way would still agree.
    EXPECT_EQ(exact, ch == 3 ? 1871 : 12146);
    EXPECT_NO_THROW(BuildFast(A2Config(ch), std::vector<float>(exact, 0.0f))) << ch;
    struct Case {
      int count;
      const char* message;
    };
    // A list that is too short gives one message however much is missing. One that is too long
    // reports the surplus in bytes, four to a float: 3 extra weights make 12 trailing bytes.
    for (const Case& c : {Case{exact - 1, "A2FastModel: weight stream exhausted"}, Case{0, "A2FastModel: weight stream exhausted"},
                          Case{exact + 1, "A2FastModel: weight stream has 4 trailing bytes"},
                          Case{exact + 3, "A2FastModel: weight stream has 12 trailing bytes"}}) {
      try {
        BuildFast(A2Config(ch), std::vector<float>(static_cast<size_t>(c.count), 0.0f));
        // ADD_FAILURE, unlike FAIL, does not return, so the remaining counts and the other width
        // are still tried.
        ADD_FAILURE() << ch << " channels, " << c.count << " weights: no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message) << ch << " channels, " << c.count << " weights";
      }
    }
  }
}

TEST(A2Weights, LastWeightIsTheScaleAndFilmsMakeTheListTooLong) {
  // All zero but the head bias b and the scale s: every output frame is s * b.
  std::vector<float> weights(static_cast<size_t>(WeightCount(8)), 0.0f);
  // The last two places of the list are the head bias and then the scale.
  weights[weights.size() - 2] = 0.3f;
  weights.back() = 2.0f;
  json config = A2Config();
  // This value must not enter the output. The expected sample is 0.3 * 2.0 = 0.6; with 0.5 used in
  // place of the last weight it would be 0.15, and with both applied 0.3.
  config["head_scale"] = 0.5;
  auto model = BuildFast(config, weights, 48000);
  EXPECT_EQ(model->in_channels, 1);
  EXPECT_EQ(model->out_channels, 1);
  EXPECT_EQ(model->GetExpectedSampleRate(), 48000);
  ResetQuiet(*model, 64);
  // The input is far from zero on purpose: with all other weights zero, none of it may reach the
  // output.
  const std::vector<float> out = Stream(*model, std::vector<float>(100, 0.9f), {64});
  for (float y : out) ASSERT_FLOAT_EQ(y, 0.6f);

  // A layout with an empty conv_pre_film object is taken by the fast model,
  // so a list that carries the FiLM's weights is too long for it.
  config["layers"][0]["conv_pre_film"] = json::object();
  // Adds 32 weights for each of the 23 layers, 736 in all. The shape test accepts the empty
  // object, so the exception expected below has to come from the weight count.
  weights.resize(weights.size() + 23 * (2 * 8 + 2 * 8));
  EXPECT_THROW(BuildFast(config, weights), std::runtime_error);
}

// The count is the same for both widths and is reached with all weights zero, so it depends
// neither on the channels nor on the weight values.
TEST(A2Model, PrewarmCountIsTheReachOfTheStack) {
  for (int ch : {3, 8}) {
    auto model = BuildFast(A2Config(ch), std::vector<float>(static_cast<size_t>(WeightCount(ch)), 0.0f));
    EXPECT_EQ(model->GetPrewarmSamples(), 6346) << ch;
  }
}

// --- processing ------------------------------------------------------------------------

class A2Fixture : public ::testing::TestWithParam<int> {
protected:
  // Runs before every test of the suite, so each starts from freshly read data. Both widths share
  // one input; their expected outputs sit in the same document under "ch3" and "ch8".
  void SetUp() override {
    const int ch = GetParam();
    file = Fixture("a2_ch" + std::to_string(ch) + ".vek");
    const json expected_doc = Fixture("a2_expected.json");
    input = Floats(expected_doc.at("input"));
    expected = Floats(expected_doc.at("ch" + std::to_string(ch)));
  }
  // Each call builds a separate model with its own history. Tests that compare two runs rely on
  // this to keep one from disturbing the other.
  std::unique_ptr<vek::DSP> Fast() { return BuildFast(file.at("config"), Floats(file.at("weights")), 48000); }

  json file;
  std::vector<float> input, expected;
};

TEST_P(A2Fixture, MatchesTheNumpyReference) {
  // Through the core builder: the "WaveNet" entry must pick the fast model,
  // which counts one prewarm frame fewer than the general one.
  auto model = vek::get_dsp(file);
  EXPECT_EQ(model->GetPrewarmSamples(), 6346);
  ResetQuiet(*model, 512);
  const std::vector<float> out = Stream(*model, input, {512});
  ASSERT_EQ(out.size(), expected.size());
  // The reference was computed in float64 and the model works in float32, so a tolerance is used
  // instead of equality.
  EXPECT_LT(vektest::MaxAbsDiff(out, expected), 1e-5);
}

TEST_P(A2Fixture, HowTheStreamIsCutDoesNotMatter) {
  auto model = Fast();
  // 300 is the longest block in any of the cuts below, so no call here exceeds the announced size.
  ResetQuiet(*model, 300);
  const std::vector<float> whole = Stream(*model, input, {300});
  EXPECT_LT(vektest::MaxAbsDiff(whole, expected), 1e-5);
  const std::vector<std::vector<size_t>> cuts = {{1}, {2, 3}, {63, 64, 65}, {300, 0, 17}, {257, 1, 299, 5}};
  for (const auto& cut : cuts) {
    ResetQuiet(*model, 300);  // also shows that a reset restarts from silence
    // Cuts are compared within a tolerance here, not bit for bit.
    EXPECT_LT(vektest::MaxAbsDiff(Stream(*model, input, cut), whole), 1e-6) << cut[0] << "...";
  }
  // The input and output may be one array.
  ResetQuiet(*model, 300);
  std::vector<float> inplace = input;
  for (size_t pos = 0; pos < inplace.size(); pos += 300) {
    // The last block takes what is left: an input of 7000 samples makes 23 blocks of 300 and one
    // of 100.
    const int n = static_cast<int>(std::min<size_t>(300, inplace.size() - pos));
    float* io = inplace.data() + pos;
    // The same channel pointer serves as input and output, so the model must have read a frame's
    // input before it writes over it.
    model->process(&io, &io, n);
  }
  // Exact equality is fair here because the blocks are the same as in the first run; only the
  // buffers differ.
  EXPECT_EQ(inplace, whole);
}

TEST_P(A2Fixture, AgreesWithTheGeneralWaveNet) {
  auto fast = Fast();
  auto general = BuildGeneral(file.at("config"), Floats(file.at("weights")), 48000);
  // One more than the fast model's 6346, which is how the test through the core builder tells the
  // two apart.
  EXPECT_EQ(general->GetPrewarmSamples(), 6347);
  for (int block : {1, 37, 64, 256, 4096}) {
    // Both models are sized anew for each block length, so each round starts both from silence.
    ResetQuiet(*fast, block);
    ResetQuiet(*general, block);
    const std::vector<float> a = Stream(*fast, input, {size_t(block)});
    const std::vector<float> b = Stream(*general, input, {size_t(block)});
    EXPECT_LT(vektest::MaxAbsDiff(a, b), 1e-5) << "block " << block;
  }
}

TEST_P(A2Fixture, LongerBlockRunsInPiecesOfTheSize) {
  // Sized for 64, blocks of 200 run as pieces of at most 64 frames: the size
  // stays, the history carries on, nothing is allocated, and the samples are
  // those of a model sized for 200, bit for bit.
  auto sized = Fast();
  ResetQuiet(*sized, 64);
  auto large = Fast();
  ResetQuiet(*large, 200);
  const std::vector<float> head(input.begin(), input.begin() + 1000);
  // Feeds the same 1000 frames to both, so that they enter the longer blocks with equal histories.
  EXPECT_EQ(Stream(*sized, head, {64}), Stream(*large, head, {64}));
  const std::vector<float> tail(input.begin() + 1000, input.end());
  const std::vector<float> want = Stream(*large, tail, {200, 64, 200});
  // Allocated before the counting starts, so that only what process does is counted.
  std::vector<float> out(tail.size());
  vektest::StartCountingAllocations();
  for (size_t pos = 0, k = 0; pos < tail.size(); ++k) {
    // Even rounds ask for 200 frames, which the 64-frame model has to split into 64, 64, 64 and 8.
    // Odd rounds ask for 64, which fit whole.
    const int n = static_cast<int>(std::min<size_t>(k % 2 ? 64 : 200, tail.size() - pos));
    const float* in[] = {tail.data() + pos};
    float* outs[] = {out.data() + pos};
    sized->process(in, outs, n);
    pos += static_cast<size_t>(n);
  }
  // Counting stops before the comparisons below, which could allocate on their own account.
  EXPECT_EQ(vektest::StopCountingAllocations(), 0u);
  EXPECT_EQ(sized->max_buffer_size, 64);
  EXPECT_EQ(out, want);

  // A model never sized takes its size from the first block.
  auto unsized = Fast();
  // The first block is also the longest, so the size it sets covers all the later ones.
  const std::vector<float> first = Stream(*unsized, tail, {200, 64, 200});
  EXPECT_EQ(unsized->max_buffer_size, 200);
  auto fresh = Fast();
  ResetQuiet(*fresh, 200);
  // The match is with a model reset without prewarm, so taking the size from the first block must
  // leave the history at silence.
  EXPECT_EQ(first, Stream(*fresh, tail, {200, 64, 200}));
}

TEST_P(A2Fixture, ProcessAllocatesNothingWithinTheBlockSize) {
  auto model = Fast();
  ResetQuiet(*model, 256);
  std::vector<float> out(256);
  const float* in[] = {input.data()};
  float* outs[] = {out.data()};
  vektest::StartCountingAllocations();
  // Each call reads the same first samples again. Only the allocation count matters here,
  // including for a call of no frames and for a return to the full size after shorter blocks.
  for (int n : {256, 1, 255, 128, 0, 256}) model->process(in, outs, n);
  EXPECT_EQ(vektest::StopCountingAllocations(), 0u);
}

// 49 blocks of 128 make 6272 frames, which is short of 6346, so a 50th is needed and 6400 frames
// run in all.
TEST_P(A2Fixture, ResetWithPrewarmRunsTheStackFullOfSilence) {
  // Prewarm feeds whole blocks of silence until 6346 frames have passed:
  // 50 blocks of 128 here, the same as feeding them by hand.
  auto prewarmed = Fast();
  prewarmed->SetPrewarmOnReset(true);
  prewarmed->Reset(48000, 128);
  auto by_hand = Fast();
  ResetQuiet(*by_hand, 128);
  // The output is dropped; the call is made only to fill the history.
  Stream(*by_hand, std::vector<float>(50 * 128, 0.0f), {128});
  auto cold = Fast();
  ResetQuiet(*cold, 128);
  const std::vector<float> head(input.begin(), input.begin() + 512);
  const std::vector<float> warm_out = Stream(*prewarmed, head, {128});
  EXPECT_EQ(warm_out, Stream(*by_hand, head, {128}));
  // Guards against an empty pass: if silence left no trace in the history, the equality above
  // would hold even with prewarm doing nothing.
  EXPECT_GT(vektest::MaxAbsDiff(warm_out, Stream(*cold, head, {128})), 1e-3);
}

TEST_P(A2Fixture, NonFiniteInputNeverReachesEarlierFrames) {
  // A NaN or an infinity in the input turns its own frame's output into NaN
  // or infinity and leaves every earlier frame as it was.
  std::vector<float> clean(input.begin(), input.begin() + 600);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // Frames 150 and 161 lie inside the first block of 256, so frames computed in the same call
    // are checked as well. Frame 511 is the last one of the second block.
    for (size_t at : {150u, 161u, 511u}) {
      std::vector<float> dirty = clean;
      dirty[at] = bad;
      // New models for every case, because a NaN left in the history would carry over into the
      // next one.
      auto a = Fast();
      auto b = Fast();
      ResetQuiet(*a, 256);
      ResetQuiet(*b, 256);
      const std::vector<float> want = Stream(*a, clean, {256});
      const std::vector<float> got = Stream(*b, dirty, {256});
      // The range ends just before the bad frame, and the frames in it must match exactly. Later
      // frames are not checked, since the bad value may linger in the history.
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<long>(at), got.begin())) << bad << " at " << at;
      EXPECT_FALSE(std::isfinite(got[at])) << bad << " at " << at;
    }
  }
}

// Runs every test of the suite at both widths, with 3ch or 8ch at the end of its name.
INSTANTIATE_TEST_SUITE_P(Widths, A2Fixture, ::testing::Values(3, 8),
                         [](const auto& info) { return std::to_string(info.param) + "ch"; });

// The refusal comes before the model has any size. It must leave the model unsized, so that the
// next block still sets the size, here 50, and the output equals that of a model that never saw
// the bad call.
TEST(A2Model, NegativeBlockSizeIsRefusedAndTheNextBlockResizes) {
  const json file = Fixture("a2_ch3.vek");
  auto model = BuildFast(file.at("config"), Floats(file.at("weights")));
  EXPECT_THROW(model->SetMaxBufferSize(-5), std::length_error);
  const std::vector<float> input = vektest::Random(3).Vector(50, -0.5f, 0.5f);
  const std::vector<float> out = Stream(*model, input, {50});
  EXPECT_EQ(model->max_buffer_size, 50);
  auto fresh = BuildFast(file.at("config"), Floats(file.at("weights")));
  ResetQuiet(*fresh, 50);
  EXPECT_EQ(out, Stream(*fresh, input, {50}));
}

// The fast model has no condition model: a configuration that names one goes
// to the general WaveNet, which loads it and conditions on its output.
TEST(A2Model, ConditionModelBesideTheLayoutRunsOnTheGeneralWaveNet) {
  const json file = Fixture("a2_ch3.vek");
  json with_condition = file;
  // A nested model whose output (its head bias, 0.5) replaces the raw input as conditioning signal.
  with_condition["config"]["condition_dsp"] = {{"version", "0.6.0"},
                                               {"architecture", "LSTM"},
                                               {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 0}}},
                                               {"weights", {0.5}},
                                               {"sample_rate", file["sample_rate"]}};
  // The same network on the general road: without "bottleneck" the shape test declines it.
  json general = with_condition;
  // Both configurations then run on the same class with the same weights and condition model,
  // which is why the outputs can be compared exactly below.
  general["config"]["layers"][0].erase("bottleneck");

  auto plain = vek::get_dsp(file);
  auto conditioned = vek::get_dsp(with_condition);
  auto reference = vek::get_dsp(general);
  // The samples alone would not show which class was built, so the type is checked directly.
  EXPECT_NE(dynamic_cast<vek::wavenet::WaveNet*>(conditioned.get()), nullptr);
  const std::vector<float> input = vektest::Random(4).Vector(700, -0.5f, 0.5f);
  ResetQuiet(*plain, 128);
  ResetQuiet(*conditioned, 128);
  ResetQuiet(*reference, 128);
  const auto out = Stream(*conditioned, input, {128});
  EXPECT_EQ(out, Stream(*reference, input, {128}));
  // Shows that the condition model is really heard: had it been ignored, the output would follow
  // the raw input as in the plain model.
  EXPECT_NE(out, Stream(*plain, input, {128}));
}

}  // namespace
