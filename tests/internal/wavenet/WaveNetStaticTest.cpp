// The fixed-size WaveNets of the four registered layouts against a float64
// numpy reference (fixtures/make_fixtures.py) and against the run-time-sized
// WaveNet on the same files; their weight counts, reloads, prewarm, rewinds and
// the loader's choice of them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/ModelDefinitions.h"
#include "frontend/ModelFamilies.h"
#include "frontend/NeuralModelLoader.h"
#include "common/FastMath.h"
#include "common/WaveNetKernelTable.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"
#include "internal/wavenet/InternalWaveNetModelT.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

using nlohmann::json;
using Ravlin::InternalModel;
using Ravlin::InternalWaveNetModelT;
using Ravlin::NeuralModel;
using Ravlin::NeuralModelLoader;

namespace {

// The weight count is the exact length the model demands. Name() uses only the other two numbers,
// so a Layout made just to find a file may leave the count 0.
struct Layout {
  int channels;
  int headSize;
  size_t weights;
  std::string Name() const { return "wavenet_" + std::to_string(channels) + "_" + std::to_string(headSize); }
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.Name(); }

// The counts follow from the layers. For 4, 2 the first array has 7 layers: 4 + 7 * 76 + 8 = 544.
// The second has 13 layers of 2 channels: 8 + 13 * 22 + 3 = 297. With one further value that makes
// 842. Tests below pick entries by index, so the order matters.
const Layout kLayouts[] = {{16, 8, 13802}, {12, 6, 6554}, {8, 4, 3026}, {4, 2, 842}};

std::string Fixture(const std::string& name) {
  return vektest::SourcePath("tests/internal/wavenet/fixtures/fixed/" + name).string();
}
std::vector<float> ReadFloats(const std::string& name) { return vektest::BytesToFloats(vektest::ReadFile(Fixture(name))); }
json ModelDoc(const Layout& l) { return vektest::ReadJson(Fixture(l.Name() + ".vek")); }

using vektest::Stream;

std::unique_ptr<NeuralModel> LoadThroughLoader(const Layout& l, bool prewarm) {
  NeuralModelLoader loader;
  return std::unique_ptr<NeuralModel>(loader.CreateFromFile(Fixture(l.Name() + ".vek"), prewarm));
}

// A model of the layout, created by its registered definition, loaded with no loader.
std::unique_ptr<InternalModel> CreateStatic(const Layout& l) {
  // The list of definitions has to be filled before it is searched. Repeated calls are fine:
  // DefinitionsInRegistrationOrder checks that the list still holds four entries.
  Ravlin::FillModelDefinitions();
  for (auto* def : Ravlin::internalWavenetModelDefs) {
    if (def->GetNumChannels() == static_cast<size_t>(l.channels) &&
        def->GetHeadSize() == static_cast<size_t>(l.headSize)) {
      return std::unique_ptr<InternalModel>(def->CreateModel());
    }
  }
  // Callers use the result without a null check, so a layout passed in needs a registered
  // definition.
  ADD_FAILURE() << "no definition for " << l.Name();
  return nullptr;
}

// The same, loaded from `doc` and prewarmed if asked.
std::unique_ptr<InternalModel> LoadStatic(const Layout& l, const json& doc, bool prewarm) {
  auto model = CreateStatic(l);
  EXPECT_TRUE(model->LoadFromVEKJson(doc));
  if (prewarm) model->Prewarm();
  return model;
}

// Creates the run-time-sized model directly, because the loader would choose the fixed one for
// these same files.
std::unique_ptr<InternalModel> LoadDyn(const json& doc, bool prewarm) {
  auto model = Ravlin::CreateInternalWaveNetModelDyn();
  model->LoadFromVEKJson(doc);
  if (prewarm) model->Prewarm();
  return model;
}

// A slow sine plus noise, staying within about 0.9, with a gap of up to 500 zeros from a third of
// the way in: for n = 9000 samples 3000 to 3499 are zero. The same n and seed give the same
// samples, which the exact comparisons below depend on.
std::vector<float> LongInput(size_t n, uint64_t seed) {
  vektest::Random rng(seed);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = 0.6f * std::sin(0.013f * static_cast<float>(i)) + rng.Uniform(-0.3f, 0.3f);
  }
  for (size_t i = n / 3; i < n / 3 + 500 && i < n; ++i) x[i] = 0.0f;
  return x;
}

// ---------------------------------------------------------------------------

struct BlockCase {
  Layout layout;
  std::vector<size_t> blocks;
};

std::string BlockCaseName(const ::testing::TestParamInfo<BlockCase>& info) {
  std::string name = info.param.layout.Name();
  for (size_t b : info.param.blocks) {
    name += '_';
    name += std::to_string(b);
  }
  return name;
}
// The name function wants a TestParamInfo, so one is built around the case. Its index can be 0
// because the name does not use it.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << BlockCaseName({c, 0}); }

std::vector<BlockCase> BlockCases() {
  // Single frames, exactly one full chunk, one frame more than a chunk, many chunks in a call, and
  // a mixture that keeps shifting where the chunks begin.
  const std::vector<std::vector<size_t>> tables = {{1}, {64}, {65}, {4096}, {1, 63, 64, 65, 130, 7}};
  std::vector<BlockCase> cases;
  for (const auto& l : kLayouts)
    for (const auto& t : tables) cases.push_back({l, t});
  return cases;
}

class StaticWaveNet : public ::testing::TestWithParam<BlockCase> {};

// The loader picks the fixed model; cold and prewarmed it matches the
// reference of the equations.
TEST_P(StaticWaveNet, MatchesReference) {
  const auto& [layout, blocks] = GetParam();
  const auto input = ReadFloats(layout.Name() + ".in.f32");
  for (bool prewarm : {false, true}) {
    auto model = LoadThroughLoader(layout, prewarm);
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->IsStatic());
    // With kernel size 3 each layer looks back twice its dilation. The dilations 1 to 512 add up
    // to 1023 and occur twice over the 20 layers, so the total is 2 * 2 * 1023 = 4092.
    EXPECT_EQ(model->GetReceptiveFieldSize(), 4092);
    const auto expected = ReadFloats(layout.Name() + (prewarm ? ".warm.f32" : ".cold.f32"));
    EXPECT_LT(vektest::MaxAbsDiff(Stream(*model, input, blocks), expected), 5e-6) << "prewarm " << prewarm;
  }
}

// The run-time-sized model of the same file computes the same samples over a
// longer stream with many rewinds.
TEST_P(StaticWaveNet, MatchesRunTimeSizedModel) {
  const auto& [layout, blocks] = GetParam();
  const json doc = ModelDoc(layout);
  // 9000 samples are about 141 chunks of 64. A layer rewinds every 25 full chunks, so each does so
  // five or six times.
  const auto input = LongInput(9000, 7);
  for (bool prewarm : {false, true}) {
    auto fixed = LoadStatic(layout, doc, prewarm);
    auto dyn = LoadDyn(doc, prewarm);
    // The run-time-sized model always gets blocks of 64, so only the fixed model's cutting varies
    // between the cases.
    const auto expected = Stream(*dyn, input, {64});
    EXPECT_LT(vektest::MaxAbsDiff(Stream(*fixed, input, blocks), expected), 5e-6) << "prewarm " << prewarm;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StaticWaveNet, ::testing::ValuesIn(BlockCases()), BlockCaseName);

class StaticWaveNetLayout : public ::testing::TestWithParam<Layout> {};

std::string LayoutName(const ::testing::TestParamInfo<Layout>& info) { return info.param.Name(); }

// Every frame's arithmetic is the same whatever chunk it falls in, so the cut
// of the stream, processing in place and a prewarm after audio change no bit.
TEST_P(StaticWaveNetLayout, BlockCutInPlaceAndRepeatedPrewarmAreExact) {
  const Layout l = GetParam();
  const json doc = ModelDoc(l);
  const auto input = LongInput(5000, 3);
  auto whole = LoadStatic(l, doc, true);
  const auto expected = Stream(*whole, input, {5000});

  auto ragged = LoadStatic(l, doc, true);
  EXPECT_EQ(Stream(*ragged, input, {1, 63, 64, 65, 2, 130, 500}), expected);

  // In place: input and output are the same buffer.
  auto inPlace = LoadStatic(l, doc, true);
  std::vector<float> buffer = input;
  for (size_t pos = 0; pos < buffer.size(); pos += 100) {
    // Blocks of 100 need more than one chunk. This works only if each chunk reads its input before
    // writing over it and leaves the frames of later chunks alone.
    inPlace->Process(buffer.data() + pos, buffer.data() + pos, std::min<size_t>(100, buffer.size() - pos));
  }
  EXPECT_EQ(buffer, expected);

  // A prewarm after audio (twice) erases everything processed before.
  auto again = LoadStatic(l, doc, false);
  // The output is dropped; the call is there to leave foreign audio in the histories and the write
  // positions somewhere in mid-stream.
  Stream(*again, LongInput(777, 9), {50});
  again->Prewarm();
  again->Prewarm();
  EXPECT_EQ(Stream(*again, input, {64}), expected);
}

// Every layer of a loaded model of the layout, in network order: its array,
// its channel count and whether it runs as one pass (or as three).
struct LayerPath {
  size_t array;
  int channels;
  bool onePass;
};
template <int C, int H>
std::vector<LayerPath> LayerPaths(InternalModel& model) {
  std::vector<LayerPath> paths;
  static_cast<InternalWaveNetModelT<C, H>&>(model).network->ForEachArray([&](auto& array, auto a) {
    array.ForEachLayer([&](auto& layer, auto) { paths.push_back({a, array.kNumChannels, layer.kernel.Fused()}); });
  });
  return paths;
}
std::vector<LayerPath> LayerPaths(const Layout& l, InternalModel& model) {
  switch (l.channels) {
    case 16: return LayerPaths<16, 8>(model);
    case 12: return LayerPaths<12, 6>(model);
    case 8: return LayerPaths<8, 4>(model);
    default: return LayerPaths<4, 2>(model);
  }
}

// The layer sizes that have a one-pass kernel on a table of this width.
std::vector<int> OnePassSizes([[maybe_unused]] const Ravlin::kernels::detail::KernelTable& table) {
#if defined(__aarch64__)
  return {2, 4, 6, 8, 12, 16};  // NEON: one to four vectors per frame
#else
  switch (table.lanes[3]) {
    case 16: return {2, 4, 6, 8, 12, 16};  // AVX-512: up to one vector per frame
    case 8: return {2, 4, 8};
    default: return {2, 4};
  }
#endif
}

// Which path each layer of the layout takes on every table this machine
// runs: both arrays' layers run as one pass wherever the table has a kernel
// of their size, every one of them on 64-bit Arm.
TEST_P(StaticWaveNetLayout, LayersTakeTheOnePassKernelOfTheirTable) {
  namespace kd = Ravlin::kernels::detail;
  const Layout l = GetParam();
  const json doc = ModelDoc(l);
  for (const kd::KernelTable* table : kd::KernelTablesForThisMachine()) {
    SCOPED_TRACE(table->name);
    kd::UseKernelTableForTesting(table);
    auto model = LoadStatic(l, doc, false);
    kd::UseKernelTableForTesting(nullptr);
    const auto paths = LayerPaths(l, *model);
    ASSERT_EQ(paths.size(), 20u);
    EXPECT_EQ(paths[9].array, l.channels == 16 ? 0u : 1u);  // 10 + 10 or 7 + 13 layers
    const std::vector<int> sizes = OnePassSizes(*table);
    for (size_t k = 0; k < paths.size(); ++k) {
      const LayerPath& p = paths[k];
      EXPECT_EQ(p.channels, p.array == 0 ? l.channels : l.headSize) << "layer " << k;
      const bool expected = std::find(sizes.begin(), sizes.end(), p.channels) != sizes.end();
      EXPECT_EQ(p.onePass, expected) << l.Name() << " layer " << k << " (" << p.channels << " channels)";
    }
  }
}

// Reloading replaces the network: the state is back to that of a fresh load.
TEST_P(StaticWaveNetLayout, ReloadStartsAfresh) {
  const Layout l = GetParam();
  const json doc = ModelDoc(l);
  const auto input = LongInput(3000, 5);
  auto fresh = LoadStatic(l, doc, false);
  const auto expected = Stream(*fresh, input, {64});

  auto model = LoadStatic(l, doc, true);
  // 1000 samples in blocks of 37 leave the write positions off the 64-frame grid, so the reload
  // has to restore positions as well as histories.
  Stream(*model, LongInput(1000, 1), {37});
  EXPECT_TRUE(model->LoadFromVEKJson(doc));
  // No prewarm follows the reload, so the result must equal the cold model's. Anything left of the
  // first prewarm or of the audio would show here.
  EXPECT_EQ(Stream(*model, input, {64}), expected);
}

// Process and Prewarm never touch the heap.
TEST_P(StaticWaveNetLayout, ProcessAndPrewarmAllocateNothing) {
  const Layout l = GetParam();
  auto model = LoadThroughLoader(l, true);
  std::vector<float> in = LongInput(4096, 2), out(in.size());
  vektest::StartCountingAllocations();
  model->Prewarm();
  model->Process(in.data(), out.data(), in.size());
  // These sizes add partial chunks to the full ones above, and the call after the loop shows that
  // zero frames are accepted.
  for (size_t n : {1, 63, 64, 65, 130}) model->Process(in.data(), out.data(), n);
  model->Process(in.data(), out.data(), 0);
  EXPECT_EQ(vektest::StopCountingAllocations(), 0u);
}

// After a prewarm, silence gives a constant from the first sample: the value
// a fresh model settles to once its receptive field has seen only zeros.
TEST_P(StaticWaveNetLayout, PrewarmIsTheSettledStateOfSilence) {
  const Layout l = GetParam();
  // Output sample 4092 is the first whose whole receptive field, samples 0 to 4092, lies in the
  // given zeros. Earlier samples still depend on the empty starting histories. The extra 300 let
  // the last sample confirm that the value stays.
  const std::vector<float> zeros(4092 + 300, 0.0f);
  auto warm = LoadThroughLoader(l, true);
  const auto settledFromStart = Stream(*warm, std::vector<float>(300, 0.0f), {64});
  auto cold = LoadThroughLoader(l, false);
  const auto coldOut = Stream(*cold, zeros, {64});
  for (float v : settledFromStart) ASSERT_NEAR(v, settledFromStart[0], 1e-6);
  EXPECT_NEAR(coldOut.back(), settledFromStart[0], 1e-6);
  EXPECT_NEAR(coldOut[4092], settledFromStart[0], 1e-6);
  EXPECT_GT(std::fabs(coldOut[0] - settledFromStart[0]), 1e-4);  // the prewarm made a difference
}

// The count is tested before anything is read; the message names both numbers.
TEST_P(StaticWaveNetLayout, WrongWeightCountIsRefused) {
  const Layout l = GetParam();
  const json good = ModelDoc(l);
  // One weight too few, one too many, and none at all. The last delta only marks the empty case,
  // and the number expected in the message is taken from the list itself.
  for (long delta : {-1L, 1L, -static_cast<long>(l.weights)}) {
    json doc = good;
    auto& w = doc["weights"];
    if (delta == 1) w.push_back(0.5f);
    if (delta == -1) w.erase(w.size() - 1);
    if (delta < -1) w = json::array();
    const size_t got = w.size();
    auto model = CreateStatic(l);
    try {
      model->LoadFromVEKJson(doc);
      ADD_FAILURE() << "accepted " << got << " weights";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Wrong number of weights. Expected " + std::to_string(l.weights) + " but got " + std::to_string(got));
    }
    // The failed model outputs silence instead of crashing.
    std::vector<float> in(100, 0.5f), out(100, 1.0f);
    model->Prewarm();
    model->Process(in.data(), out.data(), in.size());
    EXPECT_EQ(out, std::vector<float>(100, 0.0f));
    // The receptive field belongs to the layout, so it is known even though no weights were
    // loaded.
    EXPECT_EQ(model->GetReceptiveFieldSize(), 4092);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StaticWaveNetLayout, ::testing::ValuesIn(kLayouts), LayoutName);

TEST(StaticWaveNetLoad, ConfigIsRequiredButNotRead) {
  const Layout small = kLayouts[3];
  json doc = ModelDoc(small);
  // A null config passes while a missing key throws: the key is looked up, but its content plays
  // no part in the load.
  doc["config"] = nullptr;
  auto model = CreateStatic(small);
  EXPECT_TRUE(model->LoadFromVEKJson(doc));
  doc.erase("config");
  EXPECT_THROW(CreateStatic(small)->LoadFromVEKJson(doc), json::out_of_range);
  doc = ModelDoc(small);
  // The list still has 842 entries, so it passes the count test and fails only when this entry is
  // converted to a number.
  doc["weights"][3] = "x";
  EXPECT_THROW(CreateStatic(small)->LoadFromVEKJson(doc), json::type_error);
}

TEST(StaticWaveNetLoad, ALayoutsListInAnotherLayoutIsRefusedByCount) {
  json doc = ModelDoc(kLayouts[3]);  // 842 weights
  try {
    CreateStatic(kLayouts[1])->LoadFromVEKJson(doc);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Wrong number of weights. Expected 6554 but got 842");
  }
}

TEST(StaticWaveNetLoad, UnloadedModelIsSafe) {
  auto model = CreateStatic(kLayouts[0]);
  EXPECT_TRUE(model->IsStatic());
  EXPECT_EQ(model->GetReceptiveFieldSize(), 4092);
  std::vector<float> in(10, 1.0f), out(10, 1.0f);
  model->Prewarm();
  model->Process(in.data(), out.data(), in.size());
  EXPECT_EQ(out, std::vector<float>(10, 0.0f));
}

// A failed load leaves the loader as an exception and leaks nothing (the
// sanitizer build checks leaks).
TEST(StaticWaveNetLoad, LoaderPassesTheCountErrorOn) {
  json doc = ModelDoc(kLayouts[2]);
  // One weight short, but the loader chooses the fixed model by the configuration alone, so the
  // error comes from that model's load.
  doc["weights"].erase(0);
  NeuralModelLoader loader;
  EXPECT_THROW(loader.CreateFromJson(doc, ".vek", true), std::runtime_error);
}

// Initial write positions width - 64 (k + 1); with full chunks layer k first
// rewinds after chunk k + 1, and no two layers rewind in the same chunk.
TEST(StaticWaveNetRewind, StaggeredSchedule) {
  // One layout for each set of dilation lists: 16, 8 splits its 20 layers 10 and 10, while 4, 2
  // splits them 7 and 13.
  for (const auto& l : {kLayouts[0], kLayouts[3]}) {
    auto base = CreateStatic(l);
    base->LoadFromVEKJson(ModelDoc(l));
    std::vector<size_t*> pos;
    std::vector<size_t> width, reach;
    // A generic lambda, because each array and layer is a type of its own. It keeps pointers to
    // the write positions, so that they can be watched while audio runs; they are valid only while
    // this model keeps its network.
    auto collect = [&](auto& model) {
      model.network->ForEachArray([&](auto& array, auto) {
        array.ForEachLayer([&](auto& layer, auto) {
          pos.push_back(&layer.writePos);
          width.push_back(layer.history.cols());
          reach.push_back(static_cast<size_t>(layer.kReceptiveField));
        });
      });
    };
    // The casts are unchecked and cover just the two layouts of the loop. Another layout there
    // needs a branch of its own here.
    if (l.channels == 16) collect(static_cast<InternalWaveNetModelT<16, 8>&>(*base));
    else collect(static_cast<InternalWaveNetModelT<4, 2>&>(*base));
    ASSERT_EQ(pos.size(), 20u);
    // Each width is 1600 plus twice the dilation: 1602 for 1, 2624 for 512. Indexing by k % 10
    // suits both layouts, since the dilations run from 1 to 512 twice across all 20 layers,
    // wherever the arrays are split.
    const size_t dilationWidths[] = {1602, 1604, 1608, 1616, 1632, 1664, 1728, 1856, 2112, 2624};
    for (size_t k = 0; k < 20; ++k) {
      EXPECT_EQ(width[k], dilationWidths[k % 10]);
      EXPECT_EQ(*pos[k], width[k] - 64 * (k + 1)) << "layer " << k;
    }
    std::vector<float> in(64, 0.1f), out(64);
    for (size_t chunk = 1; chunk <= 26; ++chunk) {
      base->Process(in.data(), out.data(), 64);
      for (size_t k = 0; k < 20; ++k) {
        // A rewind puts the write position right behind the columns the layer still has to look
        // back on. The starting positions are all at least 320 columns beyond that, so equality
        // can only mean a rewind in this chunk.
        const bool rewound = *pos[k] == reach[k];
        // Layer 3, with dilation 8, starts at 1616 - 256 = 1360, reaches 1616 after chunk 4 and
        // goes back to 16. The next 1600 columns last 25 chunks, so it rewinds again after chunk
        // 29. Within the 26 chunks run here only layer 0 comes round twice.
        const bool expected = chunk == k + 1 || chunk == k + 26;
        EXPECT_EQ(rewound, expected) << l.Name() << " chunk " << chunk << " layer " << k;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The loader's shape test: which "WaveNet" configurations go to a fixed model.

json Config(int channels, int head) { return ModelDoc({channels, head, 0})["config"]; }

struct ShapeCase {
  const char* what;
  json config;
  int channels;  // expected definition, 0 for none
};

TEST(StaticWaveNetShape, Lookup) {
  Ravlin::FillModelDefinitions();
  // Takes the configuration by value, so the four shared ones stay unchanged from case to case.
  auto edit = [](json c, auto f) {
    f(c);
    return c;
  };
  const json c16 = Config(16, 8), c12 = Config(12, 6), c8 = Config(8, 4), c4 = Config(4, 2);
  const ShapeCase cases[] = {
      {"16, 8", c16, 16},
      {"12, 6", c12, 12},
      {"8, 4", c8, 8},
      {"4, 2", c4, 4},
      {"12 channels, head 4", edit(c12, [](json& c) { c["layers"][0]["head_size"] = 4; }), 0},
      {"16 channels on the lite lists", edit(c12, [](json& c) {
         // Gives the first array 16 channels and head size 8 over the dilation lists of 12, 6.
         // Both parts are registered, but not together, so nothing matches.
         c["layers"][0]["channels"] = 16;
         c["layers"][0]["head_size"] = 8;
       }), 0},
      {"12 channels on the standard lists", edit(c16, [](json& c) {
         c["layers"][0]["channels"] = 12;
         c["layers"][0]["head_size"] = 6;
       }), 0},
      {"float dilations", edit(c8, [](json& c) {
         // Numbers are matched by value, so 1.0 counts as 1. The string "512" in a later case does
         // not count as a number.
         for (auto& a : c["layers"])
           for (auto& d : a["dilations"]) d = d.get<double>();
       }), 8},
      {"float channel count", edit(c16, [](json& c) { c["layers"][0]["channels"] = 16.0; }), 16},
      {"dilation as a string", edit(c4, [](json& c) { c["layers"][1]["dilations"][2] = "512"; }), 0},
      {"one dilation more", edit(c16, [](json& c) { c["layers"][1]["dilations"].push_back(1024); }), 0},
      {"one dilation less", edit(c4, [](json& c) { c["layers"][0]["dilations"].erase(6); }), 0},
      {"another dilation", edit(c8, [](json& c) { c["layers"][0]["dilations"][1] = 3; }), 0},
      {"three arrays", edit(c4, [](json& c) { c["layers"].push_back(c["layers"][1]); }), 0},
      {"one array", edit(c4, [](json& c) { c["layers"].erase(1); }), 0},
      {"gated first", edit(c16, [](json& c) { c["layers"][0]["gated"] = true; }), 0},
      {"gated second", edit(c12, [](json& c) { c["layers"][1]["gated"] = true; }), 0},
      {"head bias in the first array", edit(c8, [](json& c) { c["layers"][0]["head_bias"] = true; }), 0},
      {"no head bias in the second", edit(c8, [](json& c) { c["layers"][1]["head_bias"] = false; }), 0},
      {"head bias in the wrong array", edit(c4, [](json& c) {
         // The flag is tested separately in each array: it must be false in the first and true in
         // the second, so one true flag somewhere is not enough.
         c["layers"][0]["head_bias"] = true;
         c["layers"][1]["head_bias"] = false;
       }), 0},
      // Keys outside the test are left to the model's weight count.
      {"other kernel size", edit(c16, [](json& c) { c["layers"][0]["kernel_size"] = 5; }), 16},
  };
  for (const auto& c : cases) {
    auto* def = Ravlin::FindInternalWaveNetDefinition(c.config);
    if (c.channels == 0) {
      EXPECT_EQ(def, nullptr) << c.what;
    } else {
      // Has to be an ASSERT, since the next lines dereference the definition.
      ASSERT_NE(def, nullptr) << c.what;
      EXPECT_EQ(def->GetNumChannels(), static_cast<size_t>(c.channels)) << c.what;
      EXPECT_EQ(def->GetHeadSize(), static_cast<size_t>(c.channels / 2)) << c.what;
    }
  }
}

TEST(StaticWaveNetShape, MalformedKeysRaiseInTestOrder) {
  Ravlin::FillModelDefinitions();
  json c = Config(4, 2);
  c["layers"][0].erase("gated");
  c["layers"][0]["channels"] = 99;  // would match nothing, but "gated" is read first
  EXPECT_THROW(Ravlin::FindInternalWaveNetDefinition(c), json::out_of_range);
  c = Config(4, 2);
  // The number 0 is not taken as false; the flag must be a JSON boolean.
  c["layers"][1]["gated"] = 0;
  EXPECT_THROW(Ravlin::FindInternalWaveNetDefinition(c), json::type_error);
  c = Config(4, 2);
  // An object of two members has the same size as the expected array, so a size test alone would
  // let it through. The base exception class is expected, leaving open which of the library's
  // errors is raised.
  c["layers"] = json{{"a", c["layers"][0]}, {"b", c["layers"][1]}};  // two members, not an array
  EXPECT_THROW(Ravlin::FindInternalWaveNetDefinition(c), json::exception);
}

TEST(StaticWaveNetShape, DefinitionsInRegistrationOrder) {
  NeuralModelLoader loader;
  // Two loads, so that definitions registered twice would show as extra entries. The caller owns
  // the returned pointer and deletes it.
  for (int i = 0; i < 2; ++i) {
    json doc = ModelDoc(kLayouts[3]);
    delete loader.CreateFromJson(doc, ".vek", false);
  }
  std::vector<std::pair<size_t, size_t>> got;
  for (auto* def : Ravlin::internalWavenetModelDefs) got.emplace_back(def->GetNumChannels(), def->GetHeadSize());
  const std::vector<std::pair<size_t, size_t>> expected = {{16, 8}, {12, 6}, {8, 4}, {4, 2}};
  EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------

// The packet form of the fast tanh gives the scalar form's bits.
TEST(StaticWaveNetFastMath, PacketFormIsBitIdentical) {
  vektest::Random rng(42);
  std::vector<float> values = {0.0f, -0.0f, 1e-40f, -1e-40f, 1e-30f, 0.5f, 1.0f, 3.0f, 10.0f, 1e20f, -1e20f,
                               3.4e38f, -3.4e38f, INFINITY, -INFINITY};
  for (int i = 0; i < 200000; ++i) {
    // 4294967040 is the largest float below 2^32, so the product always fits in 32 bits. Taken as
    // bit patterns, the results cover all magnitudes and include NaNs; the uniform values add
    // density where tanh bends.
    const uint32_t bits = static_cast<uint32_t>(rng.Uniform(0.0f, 1.0f) * 4294967040.0f);
    values.push_back(std::bit_cast<float>(bits));
    values.push_back(rng.Uniform(-8.0f, 8.0f));
  }
  // The array form works in place, so the inputs are kept for the scalar calls. The length of
  // 400015 is no multiple of 4 or 8, so elements left over after whole packets are compared too.
  std::vector<float> block = values;
  Ravlin::FastMath::Tanh(block.data(), block.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const float scalar = Ravlin::FastMath::Tanh(values[i]);
    // NaN never compares equal, and its payload may differ, so only its presence is checked. All
    // other results are compared as bits, which also tells 0.0 from -0.0.
    if (std::isnan(scalar)) {
      ASSERT_TRUE(std::isnan(block[i])) << values[i];
    } else {
      ASSERT_EQ(std::bit_cast<uint32_t>(block[i]), std::bit_cast<uint32_t>(scalar)) << values[i];
    }
  }
}

// ---------------------------------------------------------------------------

TEST(StaticWaveNetEngine, RunsTheFourLayoutsStatically) {
  for (const auto& l : kLayouts) {
    const auto input = ReadFloats(l.Name() + ".in.f32");
    const auto result = vektest::RunEngine({Fixture(l.Name() + ".vek"), "100"}, vektest::FloatsToBytes(input));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Equal output alone would not show which model ran, as the run-time-sized one also computes
    // these files. The engine's own report does.
    EXPECT_NE(result.err.find("(static=1, sr=48000)"), std::string::npos) << result.err;
    const auto out = vektest::BytesToFloats(result.out);
    ASSERT_EQ(out.size(), input.size());
    // The comparison is with the warm reference, so the engine has to prewarm the model before the
    // first sample.
    EXPECT_LT(vektest::MaxAbsDiff(out, ReadFloats(l.Name() + ".warm.f32")), 5e-6) << l.Name();
  }
}

}  // namespace
