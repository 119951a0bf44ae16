// Dispatch of the loader by extension, version and architecture, and the
// errors it lets through.
#include <sstream>

#include <gtest/gtest.h>

#include "core/VEKModel.h"
#include "frontend/ModelDefinitions.h"
#include "frontend/NeuralModelLoader.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"
#include "support/TestSupport.h"

using nlohmann::json;
using Ravlin::NeuralModel;
using Ravlin::NeuralModelLoader;

namespace {

// Parses the fixture again on each call, so a test may edit its copy without touching what the
// next test sees. The version is stored as a JSON string, the type the loader expects.
json WaveNetFile(const std::string& version) {
  json doc = vektest::ReadJson(vektest::SourcePath("tests/internal/wavenet/fixtures/one_array.vek"));
  doc["version"] = version;
  return doc;
}

// The same network with one output channel, which the core runs too: the
// head shrinks from 2 x 4 weights and 2 biases to 4 weights and 1 bias.
json MonoWaveNetFile(const std::string& version) {
  json doc = WaveNetFile(version);
  doc["config"]["layers"][0]["head_size"] = 1;
  std::vector<float> weights = doc["weights"].get<std::vector<float>>();
  // The head goes from 8 + 2 = 10 values to 4 + 1 = 5, so 5 must go for the count to fit. Cutting
  // them from the end shifts the part that later values play, so use this file to tell which model
  // class loads it, not to compare its output with the fixture's.
  weights.resize(weights.size() - 5);
  doc["weights"] = weights;
  return doc;
}

// Takes ownership of the raw pointer the loader returns, so a null answer stays a null unique_ptr.
// Errors pass through to the caller.
std::unique_ptr<NeuralModel> FromJson(NeuralModelLoader& loader, const json& doc, const std::string& ext,
                                      bool prewarm = false) {
  return std::unique_ptr<NeuralModel>(loader.CreateFromJson(doc, ext, prewarm));
}

// The parts are compared as numbers: "0.5.10" passes although as text it sorts before "0.5.5". A
// short version can be enough, as "0.6" and "1" are, while "0.5" stays below the threshold. Text
// that gives no usable number, or one too large for an int, answers false instead of throwing.
TEST(VEKIsA2, VersionTable) {
  const std::pair<const char*, bool> cases[] = {
      {"0.5.4", false}, {"abc", false}, {"", false},     {"0.5.5", true},   {"0.6", true},    {"1", true},
      {"-1.6.0", true}, {"0.5.10", true}, {"0.4.9", false}, {"0-5-5", true}, {" 0 . 5 . 5", true}, {"0.5", false},
      {"0.5.x", false}, {"99999999999.0.0", false}};
  for (auto [text, expected] : cases) EXPECT_EQ(Ravlin::VEKIsA2(text), expected) << text;
}

TEST(Loader, DefaultsAndModes) {
  NeuralModelLoader loader;
  EXPECT_EQ(loader.lstmLoadMode, Ravlin::EModelLoadMode::Internal);
  EXPECT_EQ(loader.waveNetLoadMode, Ravlin::EModelLoadMode::Internal);
  EXPECT_EQ(loader.submodelPrewarmMode, 0);
  EXPECT_EQ(loader.referenceInputLevelDBu, 12.0f);
  EXPECT_EQ(loader.maxAudioBufferSize, 128);
  EXPECT_EQ(loader.qualityScaleFactor, 1.0f);
  EXPECT_TRUE(loader.SupportsWaveNetLoadMode(Ravlin::EModelLoadMode::Internal));
  EXPECT_FALSE(loader.SupportsWaveNetLoadMode(Ravlin::EModelLoadMode::Lamina));
  EXPECT_TRUE(loader.SupportsWaveNetLoadMode(Ravlin::EModelLoadMode::VEK));
  EXPECT_TRUE(loader.SupportsLSTMLoadMode(Ravlin::EModelLoadMode::Lamina));
}

TEST(Loader, OldWaveNetGoesToTheEnginesOwnModel) {
  NeuralModelLoader loader;
  // Lamina is not a supported mode for WaveNets, yet asking for it still gives a model, the same
  // class as Internal does.
  for (auto mode : {Ravlin::EModelLoadMode::Internal, Ravlin::EModelLoadMode::Lamina}) {
    loader.waveNetLoadMode = mode;
    auto model = FromJson(loader, WaveNetFile("0.5.4"), ".vek");
    auto* dyn = dynamic_cast<Ravlin::InternalWaveNetModelDyn*>(model.get());
    ASSERT_NE(dyn, nullptr);
    // The model keeps the address of its loader, so the loader is declared outside the loop and
    // outlives each model.
    EXPECT_EQ(dyn->loader, &loader);
    EXPECT_EQ(dyn->GetModelVersion(), "0.5.4");
    EXPECT_EQ(dyn->GetSampleRate(), 44100.0f);
  }
}

TEST(Loader, NewVersionsAndVEKModeGoToTheCore) {
  NeuralModelLoader loader;
  // The road a file took, told by the class of the model it gave.
  auto road = [&](const json& doc) -> std::string {
    auto model = FromJson(loader, doc, ".vek");
    // A dynamic_cast of a null pointer gives null, so a missing model falls through to the last
    // return and is told apart there.
    if (dynamic_cast<Ravlin::VEKModel*>(model.get())) return "core";
    if (dynamic_cast<Ravlin::InternalWaveNetModelDyn*>(model.get())) return "engine's own WaveNet";
    return model ? "another model" : "no model";
  };
  EXPECT_EQ(road(MonoWaveNetFile("0.5.4")), "engine's own WaveNet");
  EXPECT_EQ(road(MonoWaveNetFile("0.5.5")), "core");
  EXPECT_EQ(road(MonoWaveNetFile("0.6.0")), "core");
  // In this mode the version no longer decides: 0.5.4, which went to the engine's own model above,
  // now goes to the core.
  loader.waveNetLoadMode = Ravlin::EModelLoadMode::VEK;
  EXPECT_EQ(road(MonoWaveNetFile("0.5.4")), "core");
}

TEST(Loader, AnswersNoModel) {
  NeuralModelLoader loader;
  json unknown = WaveNetFile("0.4.0");
  unknown["architecture"] = "Transformer";
  // Prewarm is asked for here although there is no model to warm, so the loader has to cope with
  // both at once.
  EXPECT_EQ(FromJson(loader, unknown, ".vek", true), nullptr);
  unknown["architecture"] = "wavenet";  // names are compared exactly
  EXPECT_EQ(FromJson(loader, unknown, ".vek"), nullptr);
  // Extensions match exactly: case counts, the dot belongs to the name, and a longer name that
  // starts with ".vek" is no match.
  for (const char* ext : {".VEK", ".JSON", "", ".txt", ".vek2"}) {
    EXPECT_EQ(FromJson(loader, WaveNetFile("0.5.4"), ext), nullptr) << ext;
  }
  // A file that is missing gives null, whereas one that exists but holds no JSON throws.
  EXPECT_EQ(loader.CreateFromFile(vektest::TempDir() / "does-not-exist.vek", true), nullptr);
}

TEST(Loader, RaisesTheJsonLibrarysErrors) {
  NeuralModelLoader loader;
  json doc = WaveNetFile("0.4.0");
  doc["architecture"] = "Transformer";
  doc.erase("config");
  EXPECT_THROW(FromJson(loader, doc, ".vek"), json::out_of_range);  // "config" is read first
  doc = WaveNetFile("0.5.4");
  // A number where the version string belongs is a type error; it is not converted to text.
  doc["version"] = 5;
  EXPECT_THROW(FromJson(loader, doc, ".vek"), json::type_error);
  doc = WaveNetFile("0.5.4");
  doc.erase("architecture");
  EXPECT_THROW(FromJson(loader, doc, ".vek"), json::out_of_range);
  // An array has no string keys, so the first lookup by name already fails.
  EXPECT_THROW(FromJson(loader, json::array({1, 2}), ".vek"), json::type_error);

  std::istringstream notJson("{\"version\": ");
  EXPECT_THROW(loader.CreateFromStream(notJson, ".vek", true), json::parse_error);
  // The ".txt" extension alone would answer null, so the parse error shows that the text is parsed
  // before the extension is judged.
  const auto garbage = vektest::WriteFile("garbage.txt", "not json at all");
  EXPECT_THROW(loader.CreateFromFile(garbage, true), json::parse_error);
  // The "{}" after the comment is valid JSON; the comment alone makes the parse fail.
  std::istringstream withComment("// comment\n{}");
  EXPECT_THROW(loader.CreateFromStream(withComment, ".json", true), json::parse_error);
}

TEST(Loader, TextAfterTheFirstValueIsIgnored) {
  NeuralModelLoader loader;
  // Only one JSON value is read from the stream. A parse that insisted on the end of the text
  // would throw here.
  std::istringstream in(WaveNetFile("0.5.1").dump() + " trailing garbage {");
  std::unique_ptr<NeuralModel> model(loader.CreateFromStream(in, ".vek", false));
  EXPECT_NE(dynamic_cast<Ravlin::InternalWaveNetModelDyn*>(model.get()), nullptr);
}

TEST(Loader, KerasFirstLayerErrors) {
  NeuralModelLoader loader;
  // Three things are missing in turn: a first layer, the "layers" key, and the "type" of the first
  // layer.
  EXPECT_THROW(FromJson(loader, json{{"layers", json::array()}}, ".json"), json::out_of_range);
  EXPECT_THROW(FromJson(loader, json{{"in_shape", {1}}}, ".json"), json::out_of_range);
  EXPECT_THROW(FromJson(loader, json{{"layers", {{{"shape", {1, 8}}}}}}, ".aidax"), json::out_of_range);
  // An empty "shape" is never indexed.
  const json emptyShape = {{"layers", {{{"type", "lstm"}, {"shape", json::array()}}}}};
  // The JSON library's exceptions do not derive from std::runtime_error, so this error comes from
  // outside that library's own checks.
  EXPECT_THROW(FromJson(loader, emptyShape, ".json"), std::runtime_error);
  const json emptyObject = {{"layers", {{{"type", "dense"}, {"shape", json::object()}}}}};
  EXPECT_THROW(FromJson(loader, emptyObject, ".json"), std::runtime_error);
  const json textShape = {{"layers", {{{"type", "dense"}, {"shape", {"eight"}}}}}};
  EXPECT_THROW(FromJson(loader, textShape, ".json"), json::type_error);
}

TEST(Loader, PrewarmOnlyWhenAsked) {
  NeuralModelLoader loader;
  const json doc = WaveNetFile("0.5.4");
  auto fixture = [](const char* suffix) {
    return vektest::BytesToFloats(
        vektest::ReadFile(vektest::SourcePath(std::string("tests/internal/wavenet/fixtures/one_array") + suffix)));
  };
  const auto input = fixture(".in.f32");
  for (bool prewarm : {false, true}) {
    // A new model for each turn, because Process moves the state on and a used model would no
    // longer match the cold or the warm recording.
    auto model = FromJson(loader, doc, ".vek", prewarm);
    const auto expected = fixture(prewarm ? ".warm.f32" : ".cold.f32");
    // The first 32 samples are enough: the start of the stream is where a cold and a warmed
    // history can differ.
    std::vector<float> in(input.begin(), input.begin() + 32), out(32);
    model->Process(in.data(), out.data(), in.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 2e-5) << prewarm << " " << i;
  }
}

// The sizes of each definition, in list order: (channels, head size) of the
// WaveNets, (layers, hidden size) of the LSTMs.
using Shapes = std::vector<std::pair<size_t, size_t>>;
Shapes WaveNetShapes() {
  Shapes shapes;
  for (auto* def : Ravlin::internalWavenetModelDefs) shapes.emplace_back(def->GetNumChannels(), def->GetHeadSize());
  return shapes;
}
Shapes LSTMShapes() {
  Shapes shapes;
  for (auto* def : Ravlin::internalLSTMModelDefs) shapes.emplace_back(def->GetNumLayers(), def->GetHiddenSize());
  return shapes;
}

TEST(Loader, DefinitionListsAreFilledOnceInOrder) {
  const Shapes waveNets = {{16, 8}, {12, 6}, {8, 4}, {4, 2}};
  const Shapes lstms = {{1, 8}, {1, 12}, {1, 16}, {1, 24}, {2, 8}, {2, 12}, {2, 16}};
  NeuralModelLoader loader;
  // Even a call that ends without a model leaves both lists filled.
  EXPECT_EQ(FromJson(loader, json::object(), ".unknown"), nullptr);
  EXPECT_TRUE(Ravlin::modelDefsAreLoaded);
  EXPECT_EQ(WaveNetShapes(), waveNets);
  EXPECT_EQ(LSTMShapes(), lstms);
  FromJson(loader, WaveNetFile("0.5.4"), ".vek");
  FromJson(loader, MonoWaveNetFile("0.6.0"), ".vek");
  // Two more loads and a direct call must add nothing. A second fill that appended would give 8
  // WaveNets instead of 4, and the comparison of whole lists would catch it.
  Ravlin::FillModelDefinitions();
  EXPECT_EQ(WaveNetShapes(), waveNets);
  EXPECT_EQ(LSTMShapes(), lstms);
  EXPECT_EQ(Ravlin::FindInternalLSTMDefinition(3, 8), nullptr);
  // Hidden size 24 exists with one layer only, so both numbers have to match.
  EXPECT_EQ(Ravlin::FindInternalLSTMDefinition(2, 24), nullptr);
}

TEST(Loader, CheckDilations) {
  std::vector<int> expected = Ravlin::liteDilations;
  EXPECT_TRUE(Ravlin::CheckDilations(json{1, 2, 4, 8, 16, 32, 64}, expected));
  // Whole numbers written as floating point count as equal to the integers.
  EXPECT_TRUE(Ravlin::CheckDilations(json{1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0}, expected));
  EXPECT_FALSE(Ravlin::CheckDilations(json{1, 2, 4, 8, 16, 32}, expected));
  EXPECT_FALSE(Ravlin::CheckDilations(json{1, 2, 4, 8, 16, 32, 64, 128}, expected));
  // An element of the wrong type is a mismatch, not an error, and so is a null in place of the
  // list.
  EXPECT_FALSE(Ravlin::CheckDilations(json{1, 2, "4", 8, 16, 32, 64}, expected));
  EXPECT_FALSE(Ravlin::CheckDilations(json(), expected));
  json object = json::object();
  // Seven members, as many as the expected list has, so a difference in length cannot reject the
  // object. Reading it by position then throws.
  for (int i = 0; i < 7; ++i) object[std::to_string(i)] = i;
  EXPECT_THROW(Ravlin::CheckDilations(object, expected), json::type_error);
  EXPECT_EQ(Ravlin::stdDilations.size(), 10u);
  EXPECT_EQ(Ravlin::liteDilations2.front(), 128);
  EXPECT_EQ(Ravlin::liteDilations2.size(), 13u);
}

}  // namespace
