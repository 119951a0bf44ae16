/*
 * Loads LSTM files through NeuralModelLoader, streams audio through the resulting model and
 * compares it with recorded outputs, with a separately computed reference and with the engine's
 * own LSTM. Settings go on the loader before a model is created, since the adapter is built and
 * reset during the load. The prewarm default and the fast tanh switch belong to the whole process,
 * so tests check that the default is back on after a load. SlimProbe, registered under its own
 * architecture name, logs the adapter's calls in gSlim, which is cleared before the load under
 * study.
 */
#include <gtest/gtest.h>

#include "core/VEKModel.h"
#include "core/activations.h"
#include "core/get_dsp.h"
#include "core/lstm.h"
#include "frontend/ModelFamilies.h"
#include "frontend/NeuralModelLoader.h"
#include "support/ReferenceLSTM.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

json Fixture(const std::string& name) { return vektest::ReadJson(vektest::SourcePath("tests/core/fixtures/" + name)); }
std::filesystem::path FixturePath(const std::string& name) { return vektest::SourcePath("tests/core/fixtures/" + name); }

std::unique_ptr<Ravlin::NeuralModel> Load(Ravlin::NeuralModelLoader& loader, const json& doc, bool prewarm) {
  // CreateFromJson hands back a raw pointer that the caller owns, so it is wrapped at once. Load
  // failures arrive as exceptions.
  return std::unique_ptr<Ravlin::NeuralModel>(loader.CreateFromJson(doc, ".vek", prewarm));
}

// The fixture model's output from its initial state after `silence` zeros,
// computed with the fast tanh the adapter switches on.
std::vector<float> FastReference(const std::vector<float>& input, size_t silence) {
  vektest::ReferenceLSTM ref(2, 1, 5, 1, Fixture("lstm_a.vek")["weights"].get<std::vector<float>>(),
                             vektest::Nonlinearity::Fast);
  // The outputs for silence are dropped; these steps only move the state on, as a prewarm does.
  for (size_t i = 0; i < silence; ++i) ref.Step({0.0});
  std::vector<float> out;
  for (float x : input) out.push_back(static_cast<float>(ref.Step({x})[0]));
  return out;
}

TEST(VEKModel, LoadsPrewarmsAndMatchesTorch) {
  const json expected = Fixture("lstm_a_expected.json");
  const auto input = expected["input"].get<std::vector<float>>();
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = 25;  // the 50-frame prewarm is two whole blocks
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(FixturePath("lstm_a.vek"), true));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetLoadMode(), Ravlin::EModelLoadMode::VEK);
  EXPECT_TRUE(vek::activations::Activation::using_fast_tanh);
  // With fast tanh on, looking up plain "Tanh" yields the same object as "Fasttanh", so the switch
  // reaches beyond this one model.
  EXPECT_EQ(vek::activations::Activation::get_activation("Tanh"), vek::activations::Activation::get_activation("Fasttanh"));
  EXPECT_EQ(model->GetReceptiveFieldSize(), 50);
  EXPECT_EQ(model->GetSampleRate(), 100.0f);
  EXPECT_EQ(model->GetRecommendedOutputDBAdjustment(), 2.5f);
  EXPECT_EQ(model->GetRecommendedInputDBAdjustment(), 3.0f);
  EXPECT_FALSE(model->IsStatic());

  const std::vector<float> out = vektest::Stream(*model, input, {25});
  // The recorded outputs allow 5e-3 because the model runs an approximate tanh; the reference uses
  // the same approximation and must agree within 1e-5.
  EXPECT_LT(vektest::MaxAbsDiff(out, expected["after_prewarm"].get<std::vector<float>>()), 5e-3);
  EXPECT_LT(vektest::MaxAbsDiff(out, FastReference(input, 50)), 1e-5);
}

TEST(VEKModel, LoadResetsWithoutPrewarmAndLaterResetsPrewarm) {
  const json expected = Fixture("lstm_a_expected.json");
  const auto input = expected["input"].get<std::vector<float>>();
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = 25;
  ASSERT_TRUE(vek::GetPrewarmOnResetDefault());
  {
    auto model = Load(loader, Fixture("lstm_a.vek"), false);
    EXPECT_TRUE(vek::GetPrewarmOnResetDefault());
    auto* vek_model = dynamic_cast<Ravlin::VEKModel*>(model.get());
    ASSERT_TRUE(vek_model);
    // Prewarm was off for the load alone: the model's own flag is on again, so its next reset will
    // prewarm.
    EXPECT_TRUE(vek_model->coreModel->GetPrewarmOnReset());
    EXPECT_EQ(vek_model->coreModel->max_buffer_size, 25);
    // value_or(0) turns a reset that never happened into a plain mismatch.
    EXPECT_EQ(vek_model->coreModel->reset_sample_rate.value_or(0), 100.0);
    model->SetMaxAudioBufferSize(25);  // unchanged: no reset
    // Matching the reference after 0 zeros shows both that the load did not prewarm and that the
    // repeated size caused no reset.
    EXPECT_LT(vektest::MaxAbsDiff(vektest::Stream(*model, input, {25}), FastReference(input, 0)), 1e-5);
  }
  {
    auto model = Load(loader, Fixture("lstm_a.vek"), false);
    model->SetMaxAudioBufferSize(50);  // a new size resets, and now prewarms 50 frames
    model->SetMaxAudioBufferSize(50);
    EXPECT_LT(vektest::MaxAbsDiff(vektest::Stream(*model, input, {50}), FastReference(input, 50)), 1e-5);
  }
}

TEST(VEKModel, RefusesModelsThatAreNotMono) {
  Ravlin::NeuralModelLoader loader;
  try {
    Load(loader, Fixture("lstm_b.vek"), true);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VEK model must have one input and one output channel; this one has 2 input and 2 output channels");
  }
  // The refusal leaves the load by an exception, and the process-wide default must be back on all
  // the same.
  EXPECT_TRUE(vek::GetPrewarmOnResetDefault());
}

TEST(VEKModel, CoreErrorsPassThroughTheLoader) {
  Ravlin::NeuralModelLoader loader;
  json wavenet = Fixture("lstm_a.vek");
  wavenet["architecture"] = "Transformer";
  // The inner handler checks the text and throws again; the outer macro then fails if nothing was
  // thrown, so no ADD_FAILURE is needed. Despite its name, the document is the LSTM fixture with
  // an unregistered architecture.
  EXPECT_THROW(
      {
        try {
          Load(loader, wavenet, true);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "No config parser registered for architecture: Transformer");
          throw;
        }
      },
      std::runtime_error);

  // With the core chosen for every file, the core's version rules decide.
  loader.waveNetLoadMode = Ravlin::EModelLoadMode::VEK;
  json old = Fixture("lstm_a.vek");
  // Under the default mode 0.5.4 goes to the engine's own LSTM, as the last test shows; the mode
  // set above sends 0.5.0 to the core.
  old["version"] = "0.5.0";
  EXPECT_TRUE(dynamic_cast<Ravlin::VEKModel*>(Load(loader, old, false).get()));
  old["version"] = "0.4.0";
  EXPECT_THROW(Load(loader, old, false), std::runtime_error);
  EXPECT_THROW(Ravlin::CreateVEKModel(Fixture("lstm_a.vek"), nullptr), std::invalid_argument);
}

// A slimmable test architecture that records what the adapter does to it.
struct SlimLog {
  std::vector<double> sizes;
  std::vector<std::pair<double, int>> resets;
  std::vector<bool> flag_at_reset;
  bool flag_at_construction = true;
};
SlimLog gSlim;

class SlimProbe : public vek::DSP, public vek::SlimmableModel {
public:
  SlimProbe() : DSP(1, 1, 44100) { gSlim.flag_at_construction = GetPrewarmOnReset(); }
  void SetSlimmableSize(double size) override { gSlim.sizes.push_back(size); }
  void Reset(double rate, int size) override {
    gSlim.resets.emplace_back(rate, size);
    // Read before the base reset runs, so it is the flag that this reset will act on.
    gSlim.flag_at_reset.push_back(GetPrewarmOnReset());
    DSP::Reset(rate, size);
  }
};

class SlimConfig : public vek::ModelConfig {
public:
  std::unique_ptr<vek::DSP> create(std::vector<float>, double) override { return std::make_unique<SlimProbe>(); }
};

const vek::ConfigParserRegistration slimRegistration("TestSlimmable", [](const json&, double) {
  return std::make_unique<SlimConfig>();
});

TEST(VEKModel, QualityFactorReachesSlimmableModelsOnly) {
  Ravlin::NeuralModelLoader loader;
  loader.qualityScaleFactor = 0.75f;
  loader.maxAudioBufferSize = 64;

  auto plain = Load(loader, Fixture("lstm_a.vek"), false);
  EXPECT_FALSE(plain->HasQualityScaling());
  // A model that cannot slim ignores the new factor and keeps reporting the one it was loaded
  // with.
  plain->SetQualityScaleFactor(0.5f);
  EXPECT_EQ(plain->GetQualityScaleFactor(), 0.75f);

  json file = Fixture("lstm_a.vek");
  file["architecture"] = "TestSlimmable";
  gSlim = SlimLog{};
  auto slim = Load(loader, file, false);
  EXPECT_TRUE(slim->HasQualityScaling());
  EXPECT_FALSE(gSlim.flag_at_construction);
  EXPECT_EQ(gSlim.sizes, std::vector<double>{0.75});
  // The reset uses 44100, the rate SlimProbe gives its base, although the fixture's LSTM reports
  // 100. The extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(gSlim.resets, (std::vector<std::pair<double, int>>{{44100.0, 64}}));
  EXPECT_EQ(gSlim.flag_at_reset, std::vector<bool>{false});
  slim->SetQualityScaleFactor(0.75f);
  // Setting the same factor again must not reach the model: 0.75 is still the one size logged.
  EXPECT_EQ(gSlim.sizes.size(), 1u);
  slim->SetQualityScaleFactor(0.5f);
  EXPECT_EQ(gSlim.sizes, (std::vector<double>{0.75, 0.5}));
  EXPECT_EQ(slim->GetQualityScaleFactor(), 0.5f);
  slim->SetMaxAudioBufferSize(128);
  // The load's reset ran without prewarm; the one caused by the new buffer size runs with it.
  EXPECT_EQ(gSlim.flag_at_reset, (std::vector<bool>{false, true}));
}

TEST(VEKModel, EngineRunsCoreLSTMFiles) {
  const json expected = Fixture("lstm_a_expected.json");
  const auto input = expected["input"].get<std::vector<float>>();
  const auto result = vektest::RunEngine({FixturePath("lstm_a.vek").string(), "25"}, vektest::FloatsToBytes(input));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("VEK engine: loaded"), std::string::npos) << result.err;
  const auto out = vektest::BytesToFloats(result.out);
  ASSERT_EQ(out.size(), input.size());
  EXPECT_LT(vektest::MaxAbsDiff(out, FastReference(input, 50)), 1e-5);
  EXPECT_LT(vektest::MaxAbsDiff(out, expected["after_prewarm"].get<std::vector<float>>()), 5e-3);

  const auto refused = vektest::RunEngine({FixturePath("lstm_b.vek").string(), "25"}, vektest::FloatsToBytes(input));
  EXPECT_NE(refused.exitCode, 0);
  // A refused file must leave no sign of success: no loaded line and no audio bytes.
  EXPECT_EQ(refused.err.find("VEK engine: loaded"), std::string::npos);
  EXPECT_TRUE(refused.out.empty());
}

// Zeroes each layer's initial hidden and cell state in a core "LSTM" weight
// list, so that both engines start from the same state.
std::vector<float> ZeroInitialStates(std::vector<float> w, int layers, int input, int hidden) {
  size_t p = 0;
  for (int l = 0; l < layers; ++l) {
    const size_t in = static_cast<size_t>(l == 0 ? input : hidden);
    const size_t h = static_cast<size_t>(hidden);
    // Skips the layer's matrices and biases to land on its 2h state values. For 2 layers, 1 input
    // and 8 hidden: layer 0 skips 4*8*9 + 32 = 320 and clears 320 to 335; layer 1 starts at 336,
    // skips 4*8*16 + 32 = 544 and clears 880 to 895. What follows the last layer stays as it was.
    p += 4 * h * (in + h) + 4 * h;
    std::fill_n(w.begin() + static_cast<std::ptrdiff_t>(p), 2 * h, 0.0f);
    p += 2 * h;
  }
  return w;
}

TEST(VEKModel, SameWeightsRunAlikeOnTheEnginesOwnLSTM) {
  struct Shape {
    int layers, hidden;
    bool fixed;  // a registered compile-time-sized shape of the engine's own LSTM
  };
  for (const Shape s : {Shape{1, 16, true}, Shape{2, 8, true}, Shape{2, 5, false}, Shape{1, 20, false}}) {
    // A seed per shape (116, 208, 205, 120) keeps the runs repeatable and the data different.
    vektest::Random random(static_cast<uint64_t>(100 * s.layers + s.hidden));
    const auto count = static_cast<size_t>(vek::lstm::weight_count(s.layers, 1, s.hidden, 1));
    json file{{"architecture", "LSTM"},
              {"config", {{"num_layers", s.layers}, {"input_size", 1}, {"hidden_size", s.hidden}}},
              {"weights", ZeroInitialStates(random.Vector(count, -0.7f, 0.7f), s.layers, 1, s.hidden)},
              {"sample_rate", 48000}};
    Ravlin::NeuralModelLoader loader;
    loader.maxAudioBufferSize = 64;
    // The version alone picks the engine: 0.6.0 goes to the core, 0.5.4 to the engine's own LSTM,
    // with the same weights.
    file["version"] = "0.6.0";
    auto core = Load(loader, file, false);
    file["version"] = "0.5.4";
    auto own = Load(loader, file, false);
    ASSERT_TRUE(dynamic_cast<Ravlin::VEKModel*>(core.get()));
    ASSERT_TRUE(own);
    ASSERT_FALSE(dynamic_cast<Ravlin::VEKModel*>(own.get()));
    EXPECT_EQ(own->IsStatic(), s.fixed);
    const std::vector<float> input = random.Vector(600, -1.0f, 1.0f);
    // Streamed once and kept, because a second pass would continue from the changed state.
    const std::vector<float> on_core = vektest::Stream(*core, input, {64});
    EXPECT_LT(vektest::MaxAbsDiff(on_core, vektest::Stream(*own, input, {64})), 2e-6) << s.layers << "x" << s.hidden;
    // Two silent models would agree as well, so the output must also peak above 0.1.
    EXPECT_GT(vektest::MaxAbsDiff(on_core, std::vector<float>(on_core.size(), 0.0f)), 0.1);
  }
}

}  // namespace
