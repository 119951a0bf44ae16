// The core's general WaveNet against a float64 PyTorch reference of the
// network (fixtures/make_fixtures.py), streamed in blocks of every shape,
// and its weight-count, prewarm and construction rules. Runs with the exact
// tanh: nothing in this executable switches to the fast one.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/get_dsp.h"
#include "core/wavenet/model.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

using nlohmann::json;

namespace {

// Each signal is indexed by channel first, then by frame. The cold output is compared after a size
// change alone, the warm output after a full Reset.
struct Fixture {
  json model;
  std::vector<std::vector<float>> input, cold, warm;
};

// The lookups use at(), so a fixture without one of these keys throws here instead of comparing
// against empty data. Reference values computed in float64 are rounded to float on the way in,
// which is one reason the comparisons need a tolerance.
Fixture Load(const std::string& name) {
  const json f = vektest::ReadJson(vektest::SourcePath("tests/core/wavenet/fixtures/" + name + ".json"));
  return {f.at("model"), f.at("input").get<std::vector<std::vector<float>>>(),
          f.at("cold").get<std::vector<std::vector<float>>>(), f.at("warm").get<std::vector<std::vector<float>>>()};
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, at the
// first bad frame, and the calling test carries on with its next step.
void ExpectNear(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t c = 0; c < want.size(); ++c) {
    ASSERT_EQ(got[c].size(), want[c].size());
    for (size_t t = 0; t < want[c].size(); ++t) ASSERT_NEAR(got[c][t], want[c][t], tol) << "channel " << c << " frame " << t;
  }
}

// Each name is the stem of a JSON file in the fixtures directory. Adding a name here is enough to
// run the whole reference test on that file.
const char* const kFixtures[] = {"two_arrays_legacy", "gated_groups", "blended_film_head", "condition_dsp"};

class WaveNetReference : public ::testing::TestWithParam<const char*> {};

TEST_P(WaveNetReference, MatchesTheReferenceInEveryBlockingAndAllocatesNothing) {
  const Fixture f = Load(GetParam());
  std::unique_ptr<vek::DSP> model = vek::get_dsp(f.model);
  // The builder may return other DSP types for a WaveNet file, so the cast makes sure that the
  // general network is the one being measured.
  ASSERT_NE(dynamic_cast<vek::wavenet::WaveNet*>(model.get()), nullptr);
  ASSERT_EQ(model->in_channels, static_cast<int>(f.input.size()));
  // Kept to show at the end that no run wrote into its input.
  const std::vector<std::vector<float>> input_copy = f.input;

  // max_block is the size the model is prepared for, while blocks is how the stream is cut. The
  // two are separate so that a caller can also ask for more than the prepared size, as 700 frames
  // against 64.
  struct Blocking {
    int max_block;
    std::vector<size_t> blocks;
  };
  const Blocking blockings[] = {
      {1024, {1024}},         // the whole input as one block
      {64, {1}},              // sample by sample
      {65, {1, 63, 64, 65}},  // ragged, across history rewinds
      {64, {700}},            // longer than the buffers: run in pieces
  };
  std::vector<std::vector<float>> first;
  // One model object serves all the passes, so each pass depends on the size change to wipe what
  // the previous one left in the histories. Without that, only the first pass could match the cold
  // reference.
  for (const Blocking& b : blockings) {
    SCOPED_TRACE("max block " + std::to_string(b.max_block));
    model->SetMaxBufferSize(b.max_block);  // clears every history
    size_t allocations = 0;
    const auto out = vektest::StreamChannels(*model, f.input, b.blocks, &allocations);
    EXPECT_EQ(allocations, 0u);
    ExpectNear(out, f.cold, 2e-5);
    // The first pass becomes the yardstick for the later ones and is trivially equal to itself.
    // The limit is tighter here, 1e-6 against 2e-5, because the same float network runs each time
    // and only the cutting differs, whereas the reference was computed in another precision.
    if (first.empty()) first = out;
    ExpectNear(out, first, 1e-6);
  }
  EXPECT_EQ(f.input, input_copy);

  // Reset prewarms (the default) from the same silence the reference ran.
  model->Reset(48000.0, 128);
  ExpectNear(vektest::StreamChannels(*model, f.input, {128}), f.warm, 2e-5);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WaveNetReference, ::testing::ValuesIn(kFixtures));

// --- building from records -------------------------------------------------

using vek::activations::ActivationConfig;
using vek::activations::ActivationType;
using vek::wavenet::GatingMode;
using vek::wavenet::LayerArrayParams;

// Builds one layer array in which all layers share the gating mode, with Tanh as activation and
// Sigmoid as secondary activation. The number of dilations sets the number of layers, so kernels
// needs one entry per dilation.
LayerArrayParams Array(int input, int condition, int channels, int bottleneck, int head_size, int head_kernel,
                       std::vector<int> kernels, std::vector<int> dilations, bool layer1x1 = true,
                       GatingMode mode = GatingMode::NONE, vek::wavenet::Head1x1Params head1x1 = {}) {
  // Read before the constructor call, since dilations is moved from there and the order in which
  // arguments are evaluated is unspecified.
  const size_t n = dilations.size();
  // An out_channels of 0 stands for "same as channels", so callers spell out a head1x1 only when
  // its width matters.
  if (head1x1.out_channels == 0) head1x1.out_channels = channels;
  return LayerArrayParams(input, condition, head_size, head_kernel, channels, bottleneck, std::move(kernels),
                          std::move(dilations), std::vector<ActivationConfig>(n, ActivationConfig::simple(ActivationType::Tanh)),
                          std::vector<GatingMode>(n, mode), false, 1, 1, {layer1x1, 1}, head1x1,
                          std::vector<ActivationConfig>(n, ActivationConfig::simple(ActivationType::Sigmoid)), {}, {},
                          {}, {}, {}, {}, {}, {});
}

// Returns the text of the exception thrown by the constructor, or an empty string when the model
// builds. The model has one input channel and no condition model, which is what the input_size and
// condition_size messages below are measured against.
std::string BuildError(std::vector<LayerArrayParams> arrays, size_t weights, bool with_head = false,
                       std::optional<vek::wavenet::HeadParams> head = std::nullopt) {
  try {
    vek::wavenet::WaveNet model(1, arrays, 1.0f, with_head, head, std::vector<float>(weights, 0.1f), nullptr, -1);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(WaveNetModel, WeightListMustMatchExactly) {
  // rechannel 2 + conv 2*2*2+2 + mixin 2 + layer1x1 2*2+2 + head rechannel 2 + scale = 23.
  const auto arrays = std::vector<LayerArrayParams>{Array(1, 1, 2, 2, 1, 1, {2}, {1})};
  EXPECT_EQ(BuildError(arrays, 23), "");
  // A list that is too short is reported with the provided count alone, while one that is too long
  // is reported with both the assigned and the provided count.
  EXPECT_EQ(BuildError(arrays, 22), "Weight mismatch: provided 22 weights, but the model expects more.");
  EXPECT_EQ(BuildError(arrays, 24), "Weight mismatch: assigned 23 weights, but 24 were provided.");
}

TEST(WaveNetModel, LastWeightScalesTheOutputOrTheHeadInput) {
  // One layer, kernel 1, no head: y = scale * head_rechannel(acc).
  const auto arrays = std::vector<LayerArrayParams>{Array(1, 1, 2, 2, 1, 1, {1}, {1})};
  vektest::Random rng(3);
  // 19 values: rechannel 2, conv 2*2*1 + 2 = 6, mixin 2, layer1x1 2*2 + 2 = 6, head rechannel 2
  // and the scale.
  std::vector<float> weights = rng.Vector(19, -0.5f, 0.5f);
  auto output = [&](float scale) {
    // Only the last weight changes between the two calls. The other 18 weights, the input and the
    // constructor's own scale argument of 100 stay the same, so the outputs can differ by nothing
    // but this value.
    weights.back() = scale;
    vek::wavenet::WaveNet model(1, arrays, 100.0f, false, std::nullopt, weights, nullptr, -1);
    model.SetMaxBufferSize(4);
    const float in[4] = {0.3f, -0.2f, 0.9f, 0.0f};
    float out[4];
    const float* ip = in;
    float* op = out;
    model.process(&ip, &op, 4);
    return std::vector<float>(out, out + 4);
  };
  const auto one = output(1.0f), two = output(2.0f);
  for (int t = 0; t < 4; ++t) EXPECT_FLOAT_EQ(two[t], 2.0f * one[t]);
}

TEST(WaveNetModel, PrewarmSamplesCountEveryLookback) {
  const auto arrays = std::vector<LayerArrayParams>{Array(1, 1, 2, 2, 1, 1, {3, 3, 3, 3}, {1, 2, 4, 8})};
  // 2 + 4*(2*2*3+2 + 2 + 6) + 2 + 1
  const size_t count = 2 + 4 * 22 + 2 + 1;
  vek::wavenet::WaveNet plain(1, arrays, 1.0f, false, std::nullopt, std::vector<float>(count, 0.1f), nullptr, -1);
  // Each layer looks back (3 - 1) * dilation frames: 2 * (1 + 2 + 4 + 8) = 30, plus the current
  // frame gives 31. The head rechannel has kernel 1 and adds nothing.
  EXPECT_EQ(plain.GetPrewarmSamples(), 31);
  vek::wavenet::HeadParams head{1, 2, 1, {3, 1}, ActivationConfig::simple(ActivationType::ReLU)};
  // head convolutions: 1->2 (3 taps) and 2->1 (1 tap), with biases
  const size_t head_count = 2 * 1 * 3 + 2 + 1 * 2 + 1;
  vek::wavenet::WaveNet with_head(1, arrays, 1.0f, true, head, std::vector<float>(count + head_count, 0.1f), nullptr,
                                  -1);
  // The head's 3-tap convolution adds 2 more frames of lookback and its 1-tap convolution adds
  // none, hence 31 + 2 = 33.
  EXPECT_EQ(with_head.GetPrewarmSamples(), 33);
}

TEST(WaveNetModel, RefusesInconsistentLayouts) {
  using H = vek::wavenet::Head1x1Params;
  struct Case {
    const char* what;
    std::vector<LayerArrayParams> arrays;
    std::string message;
  };
  const Case cases[] = {
      {"no layer 1x1, bottleneck != channels",
       {Array(1, 1, 16, 8, 1, 1, {2}, {1}, false)},
       "When layer1x1.active is false, bottleneck (8) must equal channels (16)"},
      {"gated with no bottleneck",
       {Array(1, 1, 2, 0, 1, 1, {2}, {1}, true, GatingMode::GATED, H{true, 2, 1})},
       "GatingActivation: number of input channels must be positive"},
      {"second array's channels != first head size",
       {Array(1, 1, 4, 4, 4, 1, {2}, {1}), Array(4, 1, 8, 8, 1, 1, {2}, {1})},
       "channels of layer 1 (8) doesn't match head_size of preceding layer (4!\n"},
      {"negative dilation", {Array(1, 1, 2, 2, 1, 1, {2, 2}, {1, -4})}, "WaveNet layer 1: dilation must be >= 1, got -4"},
      // Row counts the model would otherwise read past.
      {"first array input != input channels",
       {Array(2, 1, 2, 2, 1, 1, {2}, {1})},
       "WaveNet: layer array 0 input_size (2) doesn't match the input channels (1)"},
      {"condition rows",
       {Array(1, 3, 2, 2, 1, 1, {2}, {1})},
       "WaveNet: layer array 0 condition_size (3) doesn't match the conditioning signal's channels (1)"},
      {"second array input != first channels",
       {Array(1, 1, 4, 4, 2, 1, {2}, {1}), Array(3, 1, 2, 2, 1, 1, {2}, {1})},
       "WaveNet: layer array 1 input_size (3) doesn't match channels of layer array 0 (4)"},
      {"second array accumulator != first head size",
       {Array(1, 1, 4, 4, 2, 1, {2}, {1}), Array(4, 1, 2, 2, 1, 1, {2}, {1}, true, GatingMode::NONE, H{true, 3, 1})},
       "WaveNet: layer array 1 head accumulator rows (3) don't match head_size of layer array 0 (2)"},
  };
  // The 1000 weights fit none of these layouts, so getting the expected text also shows that the
  // layout is refused before the weight count is judged.
  for (const Case& c : cases) EXPECT_EQ(BuildError(c.arrays, 1000), c.message) << c.what;

  // This array takes exactly 23 weights, as in the weight-count test, so in the next two checks
  // the disagreement between with_head and the head record is the only thing wrong.
  const auto one = std::vector<LayerArrayParams>{Array(1, 1, 2, 2, 1, 1, {2}, {1})};
  EXPECT_EQ(BuildError(one, 23, true), "WaveNet: with_head is true but head configuration is missing");
  const vek::wavenet::HeadParams head{1, 2, 1, {1}, {}};
  EXPECT_EQ(BuildError(one, 23, false, head), "WaveNet: head configuration provided but with_head is false");
  auto bad_head = head;
  bad_head.kernel_sizes = {2, 0};
  EXPECT_EQ(BuildError(one, 100, true, bad_head), "WaveNet Head: kernel_sizes entries must be >= 1");
  EXPECT_EQ(BuildError({}, 1), "WaveNet requires at least one layer array");
}

// A container or a slimmable WaveNet nested as the condition model is sized
// through the WaveNet's SetMaxBufferSize alone; it must run as its sub-model
// (or its full-width network) runs when nested directly, not condition on silence.
TEST(WaveNetModel, NestedContainersAndSlimmableModelsRunAsConditionModels) {
  vektest::Random rng(11);
  const json lstm = {{"version", "0.6.0"},
                     {"architecture", "LSTM"},
                     {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 3}}},
                     {"weights", rng.Vector(4 * 3 * 4 + 6 * 3 + 4, -0.8f, 0.8f)}};
  const json container = {{"version", "0.6.0"},
                          {"architecture", "SlimmableContainer"},
                          {"config", {{"submodels", {{{"max_value", 1.0}, {"model", lstm}}}}}},
                          {"weights", json::array()}};
  // Wraps a condition model in the same outer network each time: the generator is reseeded with 12
  // on every call, so two results can differ only through the condition. The 41 weights are
  // rechannel 2, two layers of 10 + 2 + 6 = 18, head rechannel 2 and the scale.
  auto file = [&](const json& condition) {
    return json{{"version", "0.6.0"},
                {"architecture", "WaveNet"},
                {"config",
                 {{"layers",
                   {{{"input_size", 1},
                     {"condition_size", 1},
                     {"channels", 2},
                     {"head_size", 1},
                     {"head_bias", false},
                     {"kernel_size", 2},
                     {"dilations", {1, 2}},
                     {"activation", "Tanh"}}}},
                  {"head_scale", 1.0},
                  {"condition_dsp", condition}}},
                {"weights", vektest::Random(12).Vector(41, -0.5f, 0.5f)}};
  };
  auto run = [](const json& doc) {
    auto model = vek::get_dsp(doc);
    // Must come before Reset, which would otherwise run silence through the model first.
    model->SetPrewarmOnReset(false);
    model->Reset(48000, 32);
    const std::vector<float> input = vektest::Random(13).Vector(100, -0.9f, 0.9f);
    std::vector<float> output(input.size());
    // 100 frames in steps of 32 leave a last block of 4, so a block shorter than the prepared size
    // is covered too.
    for (size_t pos = 0; pos < input.size(); pos += 32) {
      const int n = static_cast<int>(std::min<size_t>(32, input.size() - pos));
      const float* in[] = {input.data() + pos};
      float* out[] = {output.data() + pos};
      model->process(in, out, n);
    }
    return output;
  };
  const std::vector<float> direct = run(file(lstm));
  EXPECT_EQ(run(file(container)), direct);
  // A slimmable WaveNet as condition model runs at its full width, like the same network plain.
  json plain = file(nullptr);
  plain["config"].erase("condition_dsp");
  json slim = plain;
  // The weights stay those of the plain network, since a slimmable model is loaded with its
  // full-width list. With no allowed_channels given, the full width is where it starts.
  slim["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}};
  EXPECT_EQ(run(file(slim)), run(file(plain)));
  EXPECT_GT(vektest::MaxAbsDiff(direct, std::vector<float>(direct.size(), direct[0])), 1e-3);  // not constant
}

}  // namespace
