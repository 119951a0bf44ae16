// The slimmable WaveNet: narrowed weight lists against WaveNets built
// directly at the narrow width, the size-to-width mapping, the hand-over of
// staged models, and its refusals.
#include <memory>
#include <stdexcept>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/get_dsp.h"
#include "core/wavenet/model.h"
#include "core/wavenet/slimmable.h"
#include "support/AllocationCounter.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

using nlohmann::json;
using vek::slimmable_wavenet::SlimmableWavenet;

namespace {

json Layer(int input, int channels, int head, json slimmable) {
  json a = {{"input_size", input}, {"condition_size", 1}, {"channels", channels}, {"head_size", head},
            {"head_bias", false},  {"kernel_size", 2},    {"dilations", {1}},     {"activation", "Tanh"}};
  if (!slimmable.is_null()) a["slimmable"] = slimmable;
  return a;
}

json Slim(json kwargs = nullptr) {
  json s = {{"method", "slice_channels_uniform"}};
  if (!kwargs.is_null()) s["kwargs"] = kwargs;
  return s;
}

// rechannel, one layer (conv, mixin, layer1x1), head rechannel, scale.
size_t Count(int in, int ch, int head) { return ch * in + (2 * ch * ch + ch) + ch + (ch * ch + ch) + head * ch + 1; }

std::unique_ptr<vek::DSP> Build(const json& config, std::vector<float> weights) {
  json file = {{"version", "0.6.0"}, {"architecture", "WaveNet"}, {"config", config}, {"weights", weights}};
  return vek::get_dsp(file);
}

std::vector<float> Iota(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.01f * static_cast<float>(i) - 0.3f;
  return v;
}

TEST(SlimmableWaveNet, NarrowListKeepsTheLeadingRowsAndColumnsOfEveryBlock) {
  // 4 channels, head 1: 69 values. Width 2 keeps exactly the values at
  // these positions, which are the list of the same model at 2 channels.
  const std::vector<float> full = Iota(69);
  ASSERT_EQ(Count(1, 4, 1), 69u);
  auto slim = Build({{"layers", {Layer(1, 4, 1, Slim())}}, {"head_scale", 1.0}}, full);
  auto* s = dynamic_cast<SlimmableWavenet*>(slim.get());
  ASSERT_NE(s, nullptr);

  const std::vector<int> kept = {0,  1,  4,  5,  6,  7,  12, 13, 14, 15, 36, 37, 40,
                                 41, 44, 45, 48, 49, 60, 61, 64, 65, 68};
  std::vector<float> narrow;
  for (int k : kept) narrow.push_back(full[k]);
  auto direct = Build({{"layers", {Layer(1, 2, 1, nullptr)}}, {"head_scale", 1.0}}, narrow);

  auto sliced = s->_create_wavenet_for_channels({2});
  sliced->SetMaxBufferSize(32);
  direct->SetMaxBufferSize(32);
  vektest::Random rng(1);
  const auto input = rng.Vector(32, -1.0f, 1.0f);
  EXPECT_EQ(vektest::Stream(*sliced, input, {input.size()}), vektest::Stream(*direct, input, {input.size()}));
}

TEST(SlimmableWaveNet, GatedConvolutionKeepsItsLeadingRowsAsOneBlock) {
  json layer = Layer(1, 8, 1, Slim());
  layer["gating_mode"] = "gated";
  // rechannel 8, conv 16x8x2 + 16, mixin 16, layer1x1 8x8 + 8, head 8, scale
  const std::vector<float> full = Iota(8 + 16 * 8 * 2 + 16 + 16 + 72 + 8 + 1);
  auto slim = Build({{"layers", {layer}}, {"head_scale", 1.0}}, full);
  auto narrowed = dynamic_cast<SlimmableWavenet&>(*slim)._create_wavenet_for_channels({4});
  const vek::Conv1D& conv = narrowed->layer_arrays[0].layers[0].conv;
  ASSERT_EQ(conv.get_out_channels(), 8);  // 2 b with b = 4
  for (int o = 0; o < 8; ++o) EXPECT_FLOAT_EQ(conv.bias(o), full[8 + 16 * 8 * 2 + o]) << o;
  // Row 5 (a top-half row of the full model), input 3, tap 1.
  EXPECT_FLOAT_EQ(conv.weights[1](5, 3), full[8 + (5 * 8 + 3) * 2 + 1]);
}

TEST(SlimmableWaveNet, EveryAllowedWidthBuildsWithFilmsAndBothOneByOnes) {
  json layer = Layer(1, 6, 1, Slim());
  layer["dilations"] = {1, 2};
  layer["bottleneck"] = 4;
  layer["gating_mode"] = {"blended", "none"};
  layer["head1x1"] = {{"active", true}, {"out_channels", 3}, {"groups", 1}};
  layer["conv_post_film"] = json::object();
  layer["activation_post_film"] = {{"shift", false}};
  layer["layer1x1_post_film"] = json::object();
  layer["head1x1_post_film"] = json::object();
  layer["head"] = {{"out_channels", 1}, {"kernel_size", 1}, {"bias", true}};
  layer.erase("head_size");
  layer.erase("head_bias");
  // rechannel 6; layer 0 (blended, 8 rows): conv 104, mixin 8, layer1x1 30,
  // head1x1 15, FiLMs 32 + 8 + 24 + 12; layer 1 (4 rows): 52 + 4 + 30 + 15 +
  // 16 + 8 + 24 + 12; head rechannel 3 + 1; scale. The plain WaveNet of the
  // same layout refuses any other length.
  const size_t count = 6 + 233 + 161 + 4 + 1;
  json plain = layer;
  plain.erase("slimmable");
  ASSERT_NO_THROW(Build({{"layers", {plain}}, {"head_scale", 1.0}}, std::vector<float>(count, 0.1f)));
  auto slim = Build({{"layers", {layer}}, {"head_scale", 1.0}}, Iota(count));
  auto& s = dynamic_cast<SlimmableWavenet&>(*slim);
  for (int w = 1; w <= 6; ++w) {
    auto model = s._create_wavenet_for_channels({w});  // the narrowed list has exactly the length it needs
    EXPECT_EQ(model->layer_arrays[0].layers[0].bottleneck, std::max(1, w * 4 / 6)) << w;
    EXPECT_FLOAT_EQ(model->head_scale, Iota(count).back());
  }
}

TEST(SlimmableWaveNet, SizePicksAnAllowedWidthAndTheAudioThreadTakesIt) {
  // Two arrays: the first slimmable with [2, 4, 6, 8], the second not.
  const json config = {{"layers", {Layer(1, 8, 4, Slim({{"allowed_channels", {2, 4, 6, 8}}})), Layer(8, 4, 1, nullptr)}},
                       {"head_scale", 1.0}};
  const size_t count = Count(1, 8, 4) - 1 + Count(8, 4, 1);
  auto slim = Build(config, Iota(count));
  auto& s = dynamic_cast<SlimmableWavenet&>(*slim);
  s.Reset(48000, 16);
  EXPECT_EQ(s.GetPrewarmSamples(), 0);
  std::vector<float> in(16, 0.1f);
  const struct {
    double size;
    int width;
  } cases[] = {{0.0, 2}, {0.24, 2}, {0.25, 4}, {0.5, 6}, {0.75, 8}, {0.99, 8}, {1.0, 8}, {1.7, 8}, {-3.0, 2}};
  std::vector<float> out(16);
  const float* ip = in.data();
  float* op = out.data();
  for (const auto& c : cases) {
    s.SetSlimmableSize(c.size);
    // The block that switches models allocates and frees nothing: the
    // replaced model is left to the control side.
    vektest::AllocationScope scope;
    s.process(&ip, &op, 16);
    EXPECT_EQ(scope.counts().total(), 0u) << c.size;
    EXPECT_EQ(s.current_channels(), (std::vector<int>{c.width, 4})) << c.size;
    EXPECT_FALSE(s.staged());
  }
}

TEST(SlimmableWaveNet, TheReplacedModelIsFreedByTheNextSizeChange) {
  auto slim = Build({{"layers", {Layer(1, 4, 1, Slim())}}, {"head_scale", 1.0}}, Iota(69));
  auto& s = dynamic_cast<SlimmableWavenet&>(*slim);
  s.Reset(48000, 8);
  std::vector<float> in(8, 0.2f), out(8);
  const float* ip = in.data();
  float* op = out.data();
  s.SetSlimmableSize(0.3);
  s.process(&ip, &op, 8);  // takes the width-2 model; the full one is now idle
  vektest::AllocationScope scope;
  s.SetSlimmableSize(0.3);  // nothing to build, but the idle model is collected
  // One allocation and free is the widths list; the rest is the model.
  EXPECT_EQ(scope.counts().allocations, 1u);
  EXPECT_GT(scope.counts().frees, 10u);
  EXPECT_EQ(s.current_channels(), std::vector<int>{2});
}

TEST(SlimmableWaveNet, StagedRequestsAreReplacedOrDroppedBeforeTheNextBlock) {
  auto slim = Build({{"layers", {Layer(1, 4, 1, Slim())}}, {"head_scale", 1.0}}, Iota(69));
  auto& s = dynamic_cast<SlimmableWavenet&>(*slim);
  std::vector<float> in(8, 0.2f);
  s.Reset(48000, 8);
  const auto full_out = vektest::Stream(s, in, {in.size()});

  // The same new widths twice: one model is built.
  s.SetSlimmableSize(0.3);  // width 2 of 1..4
  const auto staged = s.staged();
  ASSERT_TRUE(staged);
  s.SetSlimmableSize(0.4);
  EXPECT_EQ(s.staged(), staged);

  // Back to the active widths: the staged model is dropped unrun.
  s.SetSlimmableSize(1.0);
  EXPECT_FALSE(s.staged());
  vektest::Stream(s, in, {in.size()});
  EXPECT_EQ(s.current_channels(), std::vector<int>{4});

  // Two different requests: only the later one is handed over.
  s.SetSlimmableSize(0.0);
  s.SetSlimmableSize(0.6);
  vektest::Stream(s, in, {in.size()});
  EXPECT_EQ(s.current_channels(), std::vector<int>{3});
  // A staged model arrives already reset (and prewarmed), like the first.
  s.SetSlimmableSize(1.0);
  EXPECT_EQ(vektest::Stream(s, in, {in.size()}), full_out);
}

TEST(SlimmableWaveNet, RefusalsWhenLoadingAndWhenNarrowing) {
  struct Case {
    const char* what;
    json config;
    std::string message;
  };
  const auto one = [](json slimmable, int channels = 4) {
    return json{{"layers", {Layer(1, channels, 1, slimmable)}}, {"head_scale", 1.0}};
  };
  json with_head = one(Slim());
  with_head["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "ReLU"}};
  const Case cases[] = {
      {"no allowed list", one(Slim({{"allowed_channels", json::array()}})),
       "SlimmableWavenet: at least one layer array must have allowed_channels"},
      {"not ascending", one(Slim({{"allowed_channels", {2, 2, 4}}})),
       "SlimmableWavenet: allowed_channels must be sorted ascending"},
      {"not ending at the full width", one(Slim({{"allowed_channels", {1, 2}}})),
       "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array"},
      {"post-stack head", with_head, "SlimmableWavenet: post-stack head is not supported"},
  };
  for (const Case& c : cases) {
    try {
      Build(c.config, Iota(69));
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
  json missing_method = {{"layers", {Layer(1, 4, 1, Slim()), Layer(1, 4, 1, json::object())}}, {"head_scale", 1.0}};
  try {
    Build(missing_method, Iota(69));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SlimmableWavenet: unsupported slimmable method ''");
  }

  // Grouped convolutions load and run at full width; narrowing them throws
  // from the size change and the active model keeps running.
  json grouped = one(Slim());
  grouped["layers"][0]["groups_input"] = 2;
  const size_t count = 4 + (4 * 2 * 2 + 4) + 4 + 20 + 4 + 1;
  auto slim = Build(grouped, Iota(count));
  auto& s = dynamic_cast<SlimmableWavenet&>(*slim);
  s.Reset(48000, 8);
  std::vector<float> in(8, 0.2f);
  const auto before = vektest::Stream(s, in, {in.size()});
  EXPECT_THROW(
      {
        try {
          s.SetSlimmableSize(0.0);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "SlimmableWavenet: groups_input > 1 not supported");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(s.staged());
  s.Reset(48000, 8);
  EXPECT_EQ(vektest::Stream(s, in, {in.size()}), before);
}

TEST(SlimmableWaveNet, SizeChangesOnAControlThreadWhileBlocksRun) {
  auto slim = Build({{"layers", {Layer(1, 4, 1, Slim())}}, {"head_scale", 1.0}}, Iota(69));
  auto& s = dynamic_cast<SlimmableWavenet&>(*slim);
  s.Reset(48000, 32);
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int k = 0; k < 200; ++k) s.SetSlimmableSize((k % 5) / 4.0);
    done = true;
  });
  std::vector<float> in(32, 0.3f), out(32);
  const float* ip = in.data();
  float* op = out.data();
  bool finite = true;
  for (int blocks = 0; !done || blocks < 10; ++blocks) {
    s.process(&ip, &op, 32);
    for (float v : out) finite = finite && std::isfinite(v);
  }
  control.join();
  EXPECT_TRUE(finite);
  s.SetSlimmableSize(1.0);
  s.process(&ip, &op, 32);
  EXPECT_EQ(s.current_channels(), std::vector<int>{4});
}

}  // namespace
