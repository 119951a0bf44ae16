// Loading the engine's own LSTM models: refused files, the Keras-style
// layouts they take or leave, the loader rows that choose them, and the
// engine end to end.
#include <functional>

#include "LSTMTestSupport.h"
#include "frontend/ModelDefinitions.h"
#include "internal/lstm/InternalLSTMModelDyn.h"
#include "internal/lstm/InternalLSTMModelT.h"

namespace {

using namespace lstmtest;
using Ravlin::InternalLSTMModelDyn;
using Ravlin::InternalLSTMModelT;

// A core-format "LSTM" file with `count` weights (all small, nonzero).
json CoreFile(json layers, json hidden, size_t count) {
  // Weights needed for L layers of H units: each layer takes 4H(inputs + H + 1) + 2H, with 1 input
  // for the first layer and H for the others, and the head takes H + 1. So (1,8) needs 320 + 16 +
  // 9 = 345. The sizes are passed as JSON, which lets a test give negative, fractional or huge
  // ones.
  return {{"version", "0.5.4"},
          {"architecture", "LSTM"},
          {"config", {{"num_layers", layers}, {"hidden_size", hidden}}},
          {"weights", vektest::Random(7).Vector(count, -0.5f, 0.5f)}};
}

// A Keras-style stack: one "lstm" entry per hidden size given, then "dense".
json KerasFile(std::vector<size_t> hidden) {
  json layers = json::array();
  vektest::Random rng(11);
  size_t inputs = 1;
  for (size_t h : hidden) {
    // One row of 4h floats per input, so the kernel is inputs x 4h, the recurrent kernel h x 4h,
    // and the bias a single row of 4h.
    auto rows = [&](size_t n) {
      json m = json::array();
      for (size_t i = 0; i < n; ++i) m.push_back(rng.Vector(4 * h, -0.5f, 0.5f));
      return m;
    };
    layers.push_back({{"type", "lstm"},
                      {"activation", "tanh"},
                      {"shape", {nullptr, nullptr, h}},
                      {"weights", {rows(inputs), rows(h), rng.Vector(4 * h, -0.5f, 0.5f)}}});
    // The next layer reads this layer's units; after the loop the value is the input width of the
    // head.
    inputs = h;
  }
  json head = json::array();
  for (size_t k = 0; k < inputs; ++k) head.push_back({rng.Uniform(-1.0f, 1.0f)});
  layers.push_back({{"type", "dense"}, {"activation", ""}, {"shape", {nullptr, nullptr, 1}}, {"weights", {head, {0.25}}}});
  return {{"in_shape", {nullptr, nullptr, 1}}, {"layers", layers}};
}

// The weight list is empty, so this suits only tests where the entry's type decides and no network
// has to come from it.
json GruEntry() {
  return json{{"type", "gru"}, {"shape", {nullptr, nullptr, 8}}, {"weights", json::array()}};
}

enum class Size { Fixed18, Fixed216, Dyn };

// Each call uses a new model without a loader, so nothing carries over between cases. False means
// the file is left to others; a refusal arrives as an exception.
bool LoadVEK(Size size, const json& doc) {
  if (size == Size::Fixed18) return InternalLSTMModelT<1, 8>().LoadFromVEKJson(doc);
  if (size == Size::Fixed216) return InternalLSTMModelT<2, 16>().LoadFromVEKJson(doc);
  return InternalLSTMModelDyn().LoadFromVEKJson(doc);
}

bool LoadKeras(Size size, const json& doc) {
  if (size == Size::Fixed18) return InternalLSTMModelT<1, 8>().CreateModelFromKerasJson(doc);
  if (size == Size::Fixed216) return InternalLSTMModelT<2, 16>().CreateModelFromKerasJson(doc);
  return InternalLSTMModelDyn().CreateModelFromKerasJson(doc);
}

struct Refusal {
  const char* what;
  Size size;
  bool keras;
  std::function<json()> make;
  const char* message;  // part of the runtime_error's text
};

// Files whose sizes cannot be trusted are refused with a clear message before
// a weight list is read past its end or a network is sized from them.
TEST(LSTMLoad, RefusesBadSizesAndShortWeightListsClearly) {
  // The short lists sit one below the need of 345, 3345 and 1465 floats. A hidden size of 2^32
  // makes 4 * H * H pass 64 bits, while 2^20 layers of 2^12 units need about 1.4e14 floats, which
  // still fits and so must fail on the comparison with the list.
  const std::vector<Refusal> cases = {
      {"one float short, (1,8)", Size::Fixed18, false, [] { return CoreFile(1, 8, 344); }, "holds 344 floats"},
      {"one float short, (2,16)", Size::Fixed216, false, [] { return CoreFile(2, 16, 3344); }, "need 3345"},
      {"one float short, run-time", Size::Dyn, false, [] { return CoreFile(3, 8, 1464); }, "need 1465"},
      {"empty list, run-time", Size::Dyn, false, [] { return CoreFile(1, 5, 0); }, "holds 0 floats"},
      {"num_layers 0", Size::Dyn, false, [] { return CoreFile(0, 8, 2000); }, "\"num_layers\" must be at least 1"},
      {"num_layers negative", Size::Dyn, false, [] { return CoreFile(-1, 8, 2000); }, "\"num_layers\" must be a positive whole number, but is -1"},
      {"hidden_size fractional", Size::Dyn, false, [] { return CoreFile(1, 7.5, 2000); }, "\"hidden_size\" must be a positive whole number, but is 7.5"},
      {"hidden_size 0", Size::Dyn, false, [] { return CoreFile(1, 0, 2000); }, "\"hidden_size\" must be at least 1"},
      {"num_layers absurd", Size::Dyn, false, [] { return CoreFile(uint64_t(1) << 40, 8, 2000); }, "\"num_layers\" is too large"},
      {"hidden_size absurd float", Size::Dyn, false, [] { return CoreFile(1, 1e300, 2000); }, "\"hidden_size\" is too large"},
      {"sizes overflow", Size::Dyn, false, [] { return CoreFile(1, uint64_t(1) << 32, 10); }, "overflow"},
      {"sizes far beyond the list", Size::Dyn, false, [] { return CoreFile(1 << 20, 1 << 12, 10); }, "holds 10 floats"},
      {"kernel short", Size::Dyn, true,
       [] {
         json doc = KerasFile({6, 6});
         // Layer 1 has 6 inputs and 6 units, so its kernel is 6 rows of 24 floats; without the
         // last row 120 of 144 remain.
         doc["layers"][1]["weights"][0].erase(5);
         return doc;
       },
       "layer 1: the kernel holds 120 floats, but the network needs 144"},
      {"bias short", Size::Fixed18, true,
       [] {
         json doc = KerasFile({8});
         // Four gates of 8 units make 32 bias floats, so removing index 31 leaves 31.
         doc["layers"][0]["weights"][2].erase(31);
         return doc;
       },
       "the bias holds 31 floats"},
      {"head short", Size::Fixed18, true,
       [] {
         json doc = KerasFile({8});
         doc["layers"][1]["weights"][0].erase(7);
         return doc;
       },
       "head's weights holds 7 floats"},
      {"empty first shape", Size::Dyn, true,
       [] {
         json doc = KerasFile({8});
         doc["layers"][0]["shape"] = json::array();
         return doc;
       },
       "\"shape\" is empty"},
      {"zero hidden size", Size::Dyn, true,
       [] {
         json doc = KerasFile({8});
         // The number under test stands last in the shape, whose length varies over these cases.
         doc["layers"][0]["shape"] = {nullptr, 0};
         return doc;
       },
       "must be at least 1"},
      {"negative hidden size", Size::Dyn, true,
       [] {
         json doc = KerasFile({8});
         doc["layers"][0]["shape"] = {-3};
         return doc;
       },
       "must be a positive whole number"},
  };
  for (const Refusal& c : cases) {
    const json doc = c.make();
    try {
      // The answer is not looked at: a false return also reaches the failure below, because
      // leaving a file is not refusing it.
      c.keras ? LoadKeras(c.size, doc) : LoadVEK(c.size, doc);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const std::runtime_error& e) {
      // The JSON library's exceptions do not derive from std::runtime_error, so one of them would
      // escape and fail the test; only a runtime_error with the expected text passes.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(LSTMLoad, MalformedFilesRaiseTheJSONLibrarysErrors) {
  json noConfig = CoreFile(1, 8, 345);
  noConfig.erase("config");
  EXPECT_THROW(LoadVEK(Size::Fixed18, noConfig), json::out_of_range);
  EXPECT_THROW(LoadVEK(Size::Dyn, noConfig), json::out_of_range);

  json noSizes = CoreFile(1, 8, 345);
  // The run-time-sized model takes its sizes from here, so the error must name the key that is
  // absent.
  noSizes["config"] = json::object();
  try {
    LoadVEK(Size::Dyn, noSizes);
    ADD_FAILURE() << "loaded";
  } catch (const json::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("num_layers"), std::string::npos) << e.what();
  }

  json textWeights = CoreFile(1, 8, 345);
  textWeights["weights"][3] = "0.5";
  EXPECT_THROW(LoadVEK(Size::Dyn, textWeights), json::type_error);

  // Any "config" will do for the fixed shapes, as long as it is there.
  json nullConfig = CoreFile(1, 8, 345);
  nullConfig["config"] = nullptr;
  EXPECT_TRUE(LoadVEK(Size::Fixed18, nullConfig));

  json textKernel = KerasFile({8});
  // A boolean inside the recurrent kernel is refused like text, not read as 1.
  textKernel["layers"][0]["weights"][1][2][3] = true;
  EXPECT_THROW(LoadKeras(Size::Dyn, textKernel), json::type_error);
}

// A host may load a model directly, without a loader behind it.
TEST(LSTMLoad, LoadsWithoutALoader) {
  const json doc = FixtureJson("lstm_2x16.vek");
  InternalLSTMModelT<2, 16> fixed;
  InternalLSTMModelDyn dyn;
  ASSERT_EQ(fixed.loader, nullptr);
  ASSERT_EQ(dyn.loader, nullptr);
  EXPECT_TRUE(fixed.LoadFromVEKJson(doc));
  EXPECT_TRUE(dyn.LoadFromVEKJson(doc));
  EXPECT_EQ(fixed.GetModelVersion(), "0.5.4");
  const std::vector<float> input = TestInput(200);
  // The two classes need not round alike, so they are held to a tolerance, not to equality.
  EXPECT_LT(vektest::MaxAbsDiff(Stream(fixed, input), Stream(dyn, input)), 1e-6);
}

struct KerasLayout {
  const char* what;
  std::function<void(json&)> edit;
  bool taken;
};

// What each model answers for the Keras-style layouts; false leaves the file
// to the next implementation.
TEST(LSTMLoad, KerasLayoutsTakenAndLeft) {
  // A head is taken if its activation is empty, "linear" or absent. The lstm activation does not
  // affect the answer, surplus floats do no harm, and type names are case-sensitive. With one
  // input the kernel is a single row of 32 floats, so its flat form holds the same numbers.
  const std::vector<KerasLayout> layouts = {
      {"lstm then dense", [](json&) {}, true},
      {"dense activation linear", [](json& d) { d["layers"].back()["activation"] = "linear"; }, true},
      {"no dense activation", [](json& d) { d["layers"].back().erase("activation"); }, true},
      {"lstm activation relu", [](json& d) { d["layers"][0]["activation"] = "relu"; }, true},
      {"flat kernel", [](json& d) { d["layers"][0]["weights"][0] = d["layers"][0]["weights"][0][0]; }, true},
      {"surplus floats", [](json& d) { d["layers"][0]["weights"][2].push_back(9.0); d["layers"][1]["weights"][0].push_back({9.0}); }, true},
      {"dense activation tanh", [](json& d) { d["layers"].back()["activation"] = "tanh"; }, false},
      {"dense activation sigmoid", [](json& d) { d["layers"].back()["activation"] = "sigmoid"; }, false},
      {"two dense outputs", [](json& d) { d["layers"].back()["shape"] = {nullptr, nullptr, 2}; }, false},
      {"last entry Dense", [](json& d) { d["layers"].back()["type"] = "Dense"; }, false},
      {"only an lstm entry", [](json& d) { d["layers"].erase(1); }, false},
      {"lstm gru dense", [](json& d) { d["layers"].insert(d["layers"].begin() + 1, GruEntry()); }, false},
      {"layers not a list", [](json& d) { d["layers"] = 3; }, false},
  };
  for (const KerasLayout& l : layouts) {
    json doc = KerasFile({8});
    l.edit(doc);
    EXPECT_EQ(LoadKeras(Size::Fixed18, doc), l.taken) << l.what;
    // Comparing with a std::string compares the text; two char pointers would compare addresses.
    // This layout makes the run-time-sized model throw, which is checked after the loop.
    if (l.what != std::string("layers not a list")) {
      EXPECT_EQ(LoadKeras(Size::Dyn, doc), l.taken) << l.what;
    }
  }
  // The run-time-sized model cannot read a hidden size from a "layers" that is no list.
  json noList = KerasFile({8});
  noList["layers"] = 3;
  EXPECT_THROW(LoadKeras(Size::Dyn, noList), json::type_error);

  // Two-layer shapes need two "lstm" entries; stacks of several hidden sizes
  // are left to the layer library rather than read with the wrong strides.
  EXPECT_FALSE(LoadKeras(Size::Fixed216, KerasFile({16})));
  EXPECT_TRUE(LoadKeras(Size::Fixed216, KerasFile({16, 16})));
  EXPECT_FALSE(LoadKeras(Size::Dyn, KerasFile({16, 32})));
  // First and last sizes match here, so a check of the two ends alone would miss the 8 in the
  // middle.
  EXPECT_FALSE(LoadKeras(Size::Dyn, KerasFile({16, 8, 16})));
  EXPECT_TRUE(LoadKeras(Size::Dyn, KerasFile({16, 16, 16})));
}

TEST(LSTMLoad, FlatAndNestedKernelsGiveTheSameNetwork) {
  json nested = KerasFile({8});
  json flat = nested;
  // The first layer has one input, so row 0 is the whole kernel; the recurrent kernel's 8 rows of
  // 32 have to be joined in row order instead.
  flat["layers"][0]["weights"][0] = nested["layers"][0]["weights"][0][0];
  flat["layers"][0]["weights"][1] = Ravlin::FlattenWeights(nested["layers"][0]["weights"][1]);
  InternalLSTMModelT<1, 8> a, b;
  ASSERT_TRUE(a.CreateModelFromKerasJson(nested));
  ASSERT_TRUE(b.CreateModelFromKerasJson(flat));
  const std::vector<float> input = TestInput(300);
  EXPECT_EQ(Stream(a, input), Stream(b, input));

  // Nested lists are read depth first and an empty list adds nothing. Null gives no floats, but a
  // bare number is an error although numbers inside a list are fine.
  EXPECT_EQ(Ravlin::FlattenWeights(json::parse("[[1, [2, 3]], [], 4]")), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(Ravlin::FlattenWeights(nullptr).empty());
  EXPECT_THROW(Ravlin::FlattenWeights(3.0), json::type_error);
  EXPECT_THROW(Ravlin::FlattenWeights(json::parse("[1, \"2\"]")), json::type_error);
}

// ---- the loader rows that choose these models ----

template <int L, int H>
bool IsFixed(Ravlin::NeuralModel* m) {
  // Each <L, H> pair is a class of its own, so the cast tells sizes apart; a null model gives
  // false.
  return dynamic_cast<InternalLSTMModelT<L, H>*>(m) != nullptr;
}
bool IsDyn(Ravlin::NeuralModel* m) { return dynamic_cast<InternalLSTMModelDyn*>(m) != nullptr; }

TEST(LSTMLoader, DefinitionsAreRegisteredInOrderOnTheFirstLoad) {
  Ravlin::NeuralModelLoader loader;
  // No model comes of this call, yet the list must be filled afterwards; the repeat must not add
  // the entries again.
  EXPECT_EQ(loader.CreateFromJson(json::object(), ".txt", false), nullptr);
  loader.CreateFromJson(json::object(), ".txt", false);
  const std::vector<std::pair<size_t, size_t>> order = {{1, 8}, {1, 12}, {1, 16}, {1, 24}, {2, 8}, {2, 12}, {2, 16}};
  // With a non-fatal check a longer list would run `order` past its end in the loop.
  ASSERT_EQ(Ravlin::internalLSTMModelDefs.size(), order.size());
  size_t i = 0;
  for (auto* def : Ravlin::internalLSTMModelDefs) {
    EXPECT_EQ(def->GetNumLayers(), order[i].first);
    EXPECT_EQ(def->GetHiddenSize(), order[i].second);
    std::unique_ptr<Ravlin::InternalModel> model(def->CreateModel());
    EXPECT_TRUE(model->IsStatic());
    ++i;
  }
  auto* def = Ravlin::FindInternalLSTMDefinition(1, 24);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->GetHiddenSize(), 24u);
  // Both numbers must match: 24 units exist for one layer and two layers exist with fewer units,
  // yet no near match is returned.
  EXPECT_EQ(Ravlin::FindInternalLSTMDefinition(2, 24), nullptr);
  EXPECT_EQ(Ravlin::FindInternalLSTMDefinition(3, 8), nullptr);
}

// The loader rows for files older than 0.5.5 and for Keras-style LSTM stacks.
TEST(LSTMLoader, ChoosesTheSizeByShapeAndFileKind) {
  Ravlin::NeuralModelLoader loader;
  auto fixed = Load(FixtureJson("lstm_2x12.vek"), ".vek", loader);
  EXPECT_TRUE((IsFixed<2, 12>(fixed.get())));
  EXPECT_EQ(fixed->GetSampleRate(), 48000.0f);
  auto dyn = Load(FixtureJson("lstm_3x6.vek"), ".vek", loader);
  EXPECT_TRUE(IsDyn(dyn.get()));
  EXPECT_FALSE(dyn->IsStatic());

  auto kerasFixed = Load(KerasFile({24}), ".aidax", loader);
  EXPECT_TRUE((IsFixed<1, 24>(kerasFixed.get())));
  auto kerasOdd = Load(KerasFile({9}), ".json", loader);
  EXPECT_TRUE(IsDyn(kerasOdd.get()));
  // Two "lstm" entries never reach a compile-time-sized model.
  auto kerasTwo = Load(KerasFile({16, 16}), ".json", loader);
  // The <2, 16> class accepts this file when called directly; it is the loader's choice that rules
  // it out.
  EXPECT_TRUE(IsDyn(kerasTwo.get()));

  // Sizes the loader hands on are refused by the run-time-sized model.
  EXPECT_THROW(Load(CoreFile(0, 8, 400), ".vek", loader), std::runtime_error);
  EXPECT_THROW(Load(CoreFile(1, 8, 300), ".vek", loader), std::runtime_error);
  // Out-of-range floats reach the model's clear refusal, not an undefined conversion.
  EXPECT_THROW(Load(CoreFile(1e30, 8, 400), ".vek", loader), std::runtime_error);
  EXPECT_THROW(Load(CoreFile(1, -1e30, 400), ".vek", loader), std::runtime_error);
  json hugeShape = KerasFile({8});
  hugeShape["layers"][0]["shape"] = {1e30};
  EXPECT_THROW(Load(hugeShape, ".json", loader), std::runtime_error);
}

// A file that the engine's own LSTMs leave goes on to the layer library: the
// loader returns its model, or its error, but never one of these models.
void ExpectLeftToTheLayerLibrary(const json& doc, Ravlin::NeuralModelLoader& loader, const char* what) {
  try {
    auto model = Load(doc, ".json", loader);
    // Three outcomes pass: no model, a model of the layer library, or an error. The error must not
    // contain "LSTM model", words that would point to the engine's own models.
    if (model) {
      EXPECT_EQ(model->GetLoadMode(), Ravlin::EModelLoadMode::Lamina) << what;
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("LSTM model"), std::string::npos) << what << ": " << e.what();
  }
}

TEST(LSTMLoader, FilesTheseModelsLeaveGoOnToTheLayerLibrary) {
  Ravlin::NeuralModelLoader loader;
  json gru = KerasFile({8});
  // Placed at index 1, giving lstm, gru, dense: the first and last entries look right, and only
  // the middle one rules the file out.
  gru["layers"].insert(gru["layers"].begin() + 1, GruEntry());
  ExpectLeftToTheLayerLibrary(gru, loader, "lstm gru dense");
  json tanhHead = KerasFile({16});
  tanhHead["layers"].back()["activation"] = "tanh";
  ExpectLeftToTheLayerLibrary(tanhHead, loader, "dense tanh");
  ExpectLeftToTheLayerLibrary(KerasFile({16, 32}), loader, "lstm 16, lstm 32");

  for (auto mode : {Ravlin::EModelLoadMode::Lamina, Ravlin::EModelLoadMode::VEK}) {
    Ravlin::NeuralModelLoader other;
    other.lstmLoadMode = mode;
    // One layer of 16 is a registered size, so it is the mode alone that keeps the file from these
    // models. Each mode gets its own loader, as the setting lives in the loader.
    ExpectLeftToTheLayerLibrary(KerasFile({16}), other, "lstmLoadMode not Internal");
  }
}

// ---- vek_engine end to end ----

TEST(LSTMEngine, RunsBothFileKindsAndReportsStatic) {
  // Twenty whole blocks of 64, the block size given to the engine below.
  const std::vector<float> input = TestInput(64 * 20);
  struct Case {
    const char* file;
    int isStatic;
  };
  for (const Case c : {Case{"lstm_2x16.vek", 1}, Case{"keras_1x16.json", 1}, Case{"keras_3x5.json", 0},
                       Case{"lstm_4x3.vek", 0}}) {
    const auto r = vektest::RunEngine({Fixture(c.file).string(), "64"}, vektest::FloatsToBytes(input));
    ASSERT_EQ(r.exitCode, 0) << c.file << r.err;
    EXPECT_NE(r.err.find("(static=" + std::to_string(c.isStatic) + ", sr=48000)"), std::string::npos) << r.err;

    Ravlin::NeuralModelLoader loader;
    std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(Fixture(c.file), true));
    // The engine's output must equal the in-process run exactly, sample for sample, with the same
    // block size and a freshly loaded model.
    EXPECT_EQ(vektest::BytesToFloats(r.out), Stream(*model, input, {64})) << c.file;
  }
}

}  // namespace
