// Process and Prewarm allocate and free nothing, for every family of model
// the loader builds, at block sizes 1, 64 and the announced maximum. Counted
// at the C allocator on the calling thread (support/AllocationCounter.h), so
// Eigen's product scratch memory counts as well as operator new.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/NeuralModelLoader.h"
#include "support/AllocationCounter.h"
#include "support/ConcurrencySupport.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

// The test announces this size to the loader and also uses it as its largest block, so buffers
// sized at load are used to their full length.
constexpr int kMaxBlock = 2048;

// One row of the test: the document and extension go to CreateFromJson, and the quality is set on
// the loader beforehand. Rows may share a document and differ in quality alone, which picks
// another width or sub-model.
struct Family {
  std::string name;
  json doc;
  std::string extension;
  float quality = 1.0f;
};

json Fixture(const std::string& path) { return vektest::ReadJson(vektest::SourcePath("tests/" + path)); }
// Case files keep the model under the "model" key. A file without it throws here instead of
// passing an empty document to the loader.
json CaseModel(const std::string& path) { return Fixture(path).at("model"); }

std::vector<Family> Families() {
  const json slim = vektest::SlimmableWaveNet(6, 31);
  // A WaveNet conditioned through a core container of two small WaveNets.
  json container_condition = vektest::SmallWaveNet(3, {1, 2}, 35);
  container_condition["config"]["condition_dsp"] = vektest::CoreFile(
      "SlimmableContainer",
      {{"submodels",
        {{{"max_value", 0.5}, {"model", vektest::SmallWaveNet(2, {1}, 36)}},
         {{"max_value", 1.0}, {"model", vektest::SmallWaveNet(3, {1, 2}, 37)}}}}},
      {});
  // FiLM with shift on the layer input and on the activated rows: 2 x 3
  // rows of scale and shift weights and biases for each, per layer.
  json film = vektest::SmallWaveNet(3, {1, 2}, 34);
  film["config"]["layers"][0]["conv_pre_film"] = json::object();
  film["config"]["layers"][0]["activation_post_film"] = json::object();
  // Each FiLM has 6 rows with a weight and a bias, so 12 values. Two FiLMs in two layers add 2 *
  // (12 + 12) = 48 to the original count. The old size is read before the assignment replaces the
  // array, and the count must match what the edited config consumes.
  film["weights"] = vektest::Weights(film["weights"].size() + 2 * (12 + 12), 34);
  // The thresholds 0.3, 0.6 and 1.0 match the composite rows at the end of the list: quality 0.2
  // selects the LSTM, 0.5 the fixed WaveNet and 1.0 the slimmable one. The last is itself
  // scalable, so that row covers a scalable model inside another.
  json composite = vektest::CoreFile(
      "SlimmableContainer",
      {{"submodels",
        {{{"max_value", 0.3}, {"model", vektest::SmallLSTM(4, 32)}},
         {{"max_value", 0.6}, {"model", Fixture("internal/wavenet/fixtures/fixed/wavenet_4_2.vek")}},
         {{"max_value", 1.0}, {"model", slim}}}}},
      {});
  return {
      {"compile-time WaveNet 4/2", Fixture("internal/wavenet/fixtures/fixed/wavenet_4_2.vek"), ".vek"},
      {"compile-time WaveNet 16/8", Fixture("internal/wavenet/fixtures/fixed/wavenet_16_8.vek"), ".vek"},
      {"run-time-sized WaveNet", Fixture("internal/wavenet/fixtures/three_arrays.vek"), ".vek"},
      {"compile-time LSTM 2x16", Fixture("internal/lstm/fixtures/lstm_2x16.vek"), ".vek"},
      {"run-time-sized LSTM 4x3", Fixture("internal/lstm/fixtures/lstm_4x3.vek"), ".vek"},
      {"Keras-style LSTM stack", Fixture("internal/lstm/fixtures/keras_3x5.json"), ".json"},
      {"layer library: GRU", CaseModel("lamina/fixtures/reader/gru.case.json"), ".json"},
      {"layer library: convolutions", CaseModel("lamina/fixtures/reader/conv1d_stack.case.json"), ".json"},
      {"layer library: 2-D convolution, batch norm", CaseModel("lamina/fixtures/reader/conv2d_batchnorm.case.json"),
       ".json"},
      {"layer library: LSTM after dense", CaseModel("lamina/fixtures/reader/lstm_after_dense.case.json"), ".json"},
      {"layer library: LSTM then dense, fused", CaseModel("lamina/fixtures/reader/lstm_dense.case.json"), ".json"},
      {"core LSTM", vektest::SmallLSTM(6, 33), ".vek"},
      {"core WaveNet, gated with groups", CaseModel("core/wavenet/fixtures/gated_groups.json"), ".vek"},
      {"core WaveNet with FiLM", film, ".vek"},
      {"core WaveNet, condition model", CaseModel("core/wavenet/fixtures/condition_dsp.json"), ".vek"},
      {"core WaveNet, container as condition model", container_condition, ".vek"},
      {"A2, 3 channels", Fixture("core/wavenet/fixtures/a2/a2_ch3.vek"), ".vek"},
      {"A2, 8 channels", Fixture("core/wavenet/fixtures/a2/a2_ch8.vek"), ".vek"},
      {"slimmable WaveNet, width 1", slim, ".vek", 0.1f},
      {"slimmable WaveNet, width 4", slim, ".vek", 0.6f},
      {"slimmable WaveNet, full width", slim, ".vek", 1.0f},
      {"composite, core LSTM", composite, ".vek", 0.2f},
      {"composite, compile-time WaveNet", composite, ".vek", 0.5f},
      {"composite, slimmable WaveNet", composite, ".vek", 1.0f},
  };
}

TEST(Allocation, ProcessAndPrewarmAllocateNothingInEveryFamily) {
  // Both buffers are allocated before any counting starts, so they don't add to the counts.
  std::vector<float> input = vektest::Signal(2 * kMaxBlock, 4);
  std::vector<float> output(input.size());
  for (const Family& family : Families()) {
    Ravlin::NeuralModelLoader loader;
    loader.maxAudioBufferSize = kMaxBlock;
    // Quality has to be set before the load, since the loader hands it to the model it creates.
    // Changing it inside a counted scope would measure the switch as well as the processing.
    loader.qualityScaleFactor = family.quality;
    std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromJson(family.doc, family.extension, true));
    ASSERT_TRUE(model) << family.name;
    for (int block : {1, 64, kMaxBlock}) {
      // A new scope for each block size starts the counts afresh, so a failure names the size that
      // caused it. Loading is outside the scope and may allocate freely.
      vektest::AllocationScope scope;
      // The input holds 4096 samples and each block size divides that, so the calls number 4096,
      // 64 and 2 for blocks of 1, 64 and 2048. Repeated calls also move the models' internal state
      // along, which a single call would not do.
      for (size_t pos = 0; pos + block <= input.size() && pos < 4 * 1024; pos += block)
        model->Process(input.data() + pos, output.data() + pos, block);
      // The counts are copied before the assertions run, so memory used to build a failure message
      // can't change them.
      const vektest::AllocationCounts c = scope.counts();
      EXPECT_EQ(c.allocations, 0u) << family.name << ", Process, block " << block;
      EXPECT_EQ(c.frees, 0u) << family.name << ", Process, block " << block;
    }
    vektest::AllocationScope scope;
    // The model was already prewarmed at load and has processed audio since, so this measures a
    // repeated Prewarm on a used model.
    model->Prewarm();
    const vektest::AllocationCounts c = scope.counts();
    EXPECT_EQ(c.allocations, 0u) << family.name << ", Prewarm";
    EXPECT_EQ(c.frees, 0u) << family.name << ", Prewarm";
  }
}

}  // namespace
