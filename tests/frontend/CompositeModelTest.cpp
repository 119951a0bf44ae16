// "SlimmableContainer" files as scalable composite models: selection by
// quality, the prewarm policies and refusals.
#include <cmath>

#include <gtest/gtest.h>

#include "frontend/CompositeModel.h"
#include "frontend/NeuralModelLoader.h"
#include "internal/wavenet/InternalWaveNetModelDyn.h"
#include "support/TestSupport.h"

using nlohmann::json;
using Ravlin::ScalableCompositeModel;

namespace {

// An old-version WaveNet whose head scale (the last weight) is `scale`: the
// output is proportional to it, which tells the sub-models apart.
json SubModel(float scale) {
  json doc = vektest::ReadJson(vektest::SourcePath("tests/internal/wavenet/fixtures/one_array.vek"));
  // The new scale replaces the last weight and leaves the count unchanged, so the weights still
  // fit the config.
  doc["weights"].back() = scale;
  return doc;
}

// Each entry is a threshold and the head scale of its sub-model, kept in the given order. An empty
// list gives an empty array, not null; the refusal test relies on that difference to cover both.
json Container(const std::vector<std::pair<float, float>>& entries) {
  json subs = json::array();
  for (auto [maxValue, scale] : entries) subs.push_back({{"max_value", maxValue}, {"model", SubModel(scale)}});
  return {{"version", "0.6.0"}, {"architecture", "SlimmableContainer"}, {"sample_rate", 96000},
          {"metadata", {{"loudness", -20}}}, {"config", {{"submodels", subs}}}};
}

// The loader returns a raw pointer that the caller owns, and wrapping it at once keeps tests from
// leaking it. Load errors pass through as exceptions, which the refusal test expects.
std::unique_ptr<Ravlin::NeuralModel> Load(const json& doc, Ravlin::NeuralModelLoader& loader, bool prewarm = true) {
  return std::unique_ptr<Ravlin::NeuralModel>(loader.CreateFromJson(doc, ".vek", prewarm));
}

// Output of the active sub-model for a fixed block, divided by the one of scale 1.
float ActiveScale(Ravlin::NeuralModel& model) {
  std::vector<float> in(32, 0.3f), out(32, 0.0f);
  model.Process(in.data(), out.data(), in.size());
  Ravlin::NeuralModelLoader loader;
  auto unit = Load(SubModel(1.0f), loader);
  std::vector<float> ref(32, 0.0f);
  unit->Process(in.data(), ref.data(), in.size());
  return out[31] / ref[31];
}

TEST(ScalableComposite, SelectsTheSmallestThresholdThatReachesTheFactor) {
  const struct { float factor; int index; } cases[] = {
      {0.1f, 0}, {0.25f, 0}, {0.3f, 1}, {0.5f, 1}, {0.75f, 2}, {1.0f, 2}, {2.0f, 2}, {NAN, 2}};
  // File order differs from threshold order: index = position in the file.
  const json doc = Container({{1.0f, 3.0f}, {0.25f, 1.0f}, {0.5f, 2.0f}});
  // The case index picks from this array in rising threshold order: 0.25, 0.5, 1.0. A factor of
  // 0.3 is above 0.25 and within 0.5, so index 1 and scale 2 are expected. A factor equal to a
  // threshold still selects it, while 2.0 and NaN, which no threshold reaches, fall to the
  // largest.
  const float scaleOfThreshold[] = {1.0f, 2.0f, 3.0f};
  for (const auto& c : cases) {
    Ravlin::NeuralModelLoader loader;
    loader.qualityScaleFactor = c.factor;
    auto model = Load(doc, loader, false);
    auto& composite = dynamic_cast<ScalableCompositeModel&>(*model);
    EXPECT_NEAR(ActiveScale(*model), scaleOfThreshold[c.index], 1e-4) << c.factor;
    // NaN never equals itself, so the stored factor can't be compared in that case.
    if (!std::isnan(c.factor)) {
      EXPECT_EQ(composite.GetQualityScaleFactor(), c.factor);
    }
  }
}

TEST(ScalableComposite, HeaderComesFromTheOuterFile) {
  Ravlin::NeuralModelLoader loader;
  auto model = Load(Container({{0.5f, 1.0f}, {1.0f, 2.0f}}), loader);
  EXPECT_EQ(model->GetLoadMode(), Ravlin::EModelLoadMode::VEK);
  EXPECT_TRUE(model->HasQualityScaling());
  EXPECT_FALSE(model->IsStatic());
  // The sub-models come from one_array.vek, which the engine test sees reported at 44100, so 96000
  // can come only from the container. The adjustment likewise follows from the container's
  // loudness of -20.
  EXPECT_EQ(model->GetSampleRate(), 96000.0f);
  EXPECT_EQ(model->GetRecommendedOutputDBAdjustment(), 2.0f);
  EXPECT_EQ(model->GetModelVersion(), "0.6.0");
  EXPECT_EQ(model->GetReceptiveFieldSize(), -1);
}

TEST(ScalableComposite, EqualThresholdsKeepFileOrder) {
  Ravlin::NeuralModelLoader loader;
  loader.qualityScaleFactor = 0.5f;
  // Two entries share the threshold 0.5 and the factor matches both. The earlier one in the file,
  // with scale 1, must win, so ordering by threshold has to keep equal entries in sequence.
  auto model = Load(Container({{1.0f, 3.0f}, {0.5f, 1.0f}, {0.5f, 2.0f}}), loader);
  EXPECT_NEAR(ActiveScale(*model), 1.0f, 1e-4);
}

// Counts Prewarm calls in an integer owned by the test, which must outlive the model. This
// override doesn't set the prewarmed flag, so where a test finds the flag true, it was set outside
// this class.
class CountingModel : public Ravlin::NeuralModelImpl {
public:
  explicit CountingModel(int* prewarms) : prewarms_(prewarms) {}
  void Prewarm() override { ++*prewarms_; }
  void Process(float*, float* out, size_t n) override { std::fill(out, out + n, 1.0f); }

private:
  int* prewarms_;
};

TEST(ScalableComposite, PrewarmModeAllFlagsEverySubModel) {
  int counts[3] = {0, 0, 0};
  ScalableCompositeModel m;
  for (int i = 0; i < 3; ++i) m.AddModel(0.25f * static_cast<float>(i + 1), new CountingModel(&counts[i]));
  EXPECT_EQ(m.activeModelIndex.load(), 0);
  m.Prewarm();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(counts[i], 1);
  // With the thresholds 0.25, 0.5 and 0.75, these factors select sub-models 0, 1 and 2, the last
  // because 0.9 is above them all. Prewarm has already reached all three, so no switch has
  // prewarming left to do.
  for (float f : {0.1f, 0.5f, 0.9f}) EXPECT_TRUE(m.IsQualityChangeRealtimeSafe(f));
  m.SetQualityScaleFactor(0.6f);
  EXPECT_EQ(m.activeModelIndex.load(), 2);
  EXPECT_EQ(counts[2], 1);  // no prewarm in this mode
}

TEST(ScalableComposite, PrewarmModeActivePrewarmsOnFirstActivation) {
  int counts[3] = {0, 0, 0};
  ScalableCompositeModel m;
  // The mode must be set before Prewarm, which in this mode reaches the active sub-model and
  // leaves the others for their first activation.
  m.submodelPrewarmMode = 1;
  for (int i = 0; i < 3; ++i) m.AddModel(0.25f * static_cast<float>(i + 1), new CountingModel(&counts[i]));
  m.Prewarm();
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 0);
  EXPECT_TRUE(m.IsQualityChangeRealtimeSafe(0.1f));
  // Factor 0.5 selects sub-model 1, which is not yet prewarmed. Switching to it would run Prewarm
  // inside the call, so the change is reported as not real-time safe.
  EXPECT_FALSE(m.IsQualityChangeRealtimeSafe(0.5f));
  m.SetQualityScaleFactor(0.5f);
  EXPECT_EQ(m.activeModelIndex.load(), 1);
  EXPECT_EQ(counts[1], 1);
  EXPECT_TRUE(m.models[1]->prewarmed);
  // Going back and forth activates both sub-models again, yet the counts stay at 1 because each
  // was already prewarmed.
  m.SetQualityScaleFactor(0.1f);
  m.SetQualityScaleFactor(0.5f);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 1);
  m.SetQualityScaleFactor(0.45f);  // same sub-model: only the factor changes
  EXPECT_EQ(m.GetQualityScaleFactor(), 0.45f);
  EXPECT_EQ(counts[1], 1);
}

TEST(ScalableComposite, NoActiveModelLeavesTheOutput) {
  ScalableCompositeModel m;
  // The value 5 marks an untouched output. With no sub-model, Process must neither write to it nor
  // read from an empty list, before and after a quality change.
  float in = 1.0f, out = 5.0f;
  m.Process(&in, &out, 1);
  EXPECT_EQ(out, 5.0f);
  m.SetQualityScaleFactor(0.5f);  // nothing to select
  m.Process(&in, &out, 1);
  EXPECT_EQ(out, 5.0f);
}

TEST(ScalableComposite, LoadPrewarmsAndSizesEverySubModel) {
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = 40;
  auto model = Load(Container({{0.5f, 1.0f}, {1.0f, 2.0f}}), loader);
  auto& composite = dynamic_cast<ScalableCompositeModel&>(*model);
  for (auto* sub : composite.models) {
    EXPECT_TRUE(sub->prewarmed);
    // The cast is unchecked, so it relies on the loader building this class for one_array.vek.
    // Sub-models that would load as another class need a different check.
    EXPECT_EQ(static_cast<Ravlin::InternalWaveNetModelDyn*>(sub)->model->maxFrameCount, 40u);
  }
  // The new size must reach inactive sub-models too, since a later quality change can make any of
  // them process blocks of that length.
  model->SetMaxAudioBufferSize(32);
  for (auto* sub : composite.models) {
    EXPECT_EQ(static_cast<Ravlin::InternalWaveNetModelDyn*>(sub)->model->maxFrameCount, 32u);
  }
}

TEST(ScalableComposite, Refusals) {
  Ravlin::NeuralModelLoader loader;
  json doc = Container({});
  EXPECT_THROW(Load(doc, loader), std::runtime_error);  // no sub-models
  // Null is refused with the same exception type as an empty array, while the number 3 further
  // down is a JSON type error. The JSON exceptions don't derive from std::runtime_error, so each
  // expectation tells the loader's own refusals from errors raised while reading the document.
  doc["config"]["submodels"] = nullptr;
  EXPECT_THROW(Load(doc, loader), std::runtime_error);
  doc = Container({{0.5f, 1.0f}, {1.0f, 2.0f}});
  doc["config"]["submodels"][1]["model"]["architecture"] = "Unknown";
  doc["config"]["submodels"][1]["model"]["version"] = "0.4.0";
  EXPECT_THROW(Load(doc, loader), std::runtime_error);  // a sub-model no family takes
  doc = Container({{0.5f, 1.0f}, {1.0f, 2.0f}});
  doc["config"]["submodels"][1].erase("max_value");
  EXPECT_THROW(Load(doc, loader), json::out_of_range);
  doc = Container({{0.5f, 1.0f}});
  doc["config"]["submodels"][0]["max_value"] = "high";
  EXPECT_THROW(Load(doc, loader), json::type_error);
  doc = Container({{0.5f, 1.0f}});
  doc["config"].erase("submodels");
  EXPECT_THROW(Load(doc, loader), json::out_of_range);
  doc = Container({{0.5f, 1.0f}});
  doc["config"]["submodels"] = 3;
  EXPECT_THROW(Load(doc, loader), json::type_error);
  doc = Container({{0.5f, 1.0f}});
  doc["config"]["submodels"][0]["model"]["weights"] = json::array();
  EXPECT_THROW(Load(doc, loader), std::runtime_error);  // the sub-model's own error
}

TEST(ScalableComposite, SubModelsAsAnObjectLoadInNameOrder) {
  json doc = Container({});
  // A JSON object stores its keys sorted, so "a" comes before "b" although it is written second.
  // It gets index 0 and threshold 0.5, and the factor 0.4 then selects its scale of 1.
  doc["config"]["submodels"] = {{"b", {{"max_value", 1.0}, {"model", SubModel(2.0f)}}},
                                {"a", {{"max_value", 0.5}, {"model", SubModel(1.0f)}}}};
  Ravlin::NeuralModelLoader loader;
  loader.qualityScaleFactor = 0.4f;
  auto model = Load(doc, loader);
  auto& composite = dynamic_cast<ScalableCompositeModel&>(*model);
  EXPECT_EQ(composite.qualityThresholds[0], (std::pair<float, int32_t>{0.5f, 0}));  // "a" first
  EXPECT_NEAR(ActiveScale(*model), 1.0f, 1e-4);
}

}  // namespace
