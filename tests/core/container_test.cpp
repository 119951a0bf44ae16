// The core's container model: which sub-model a quality value selects, when
// sub-models are reset, and how bad "SlimmableContainer" files are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/get_dsp.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;
using vek::container::ContainerModel;
using vek::container::Submodel;

// Adds `offset` to its input and records what is asked of it.
class Spy : public vek::DSP {
public:
  // The default rate of -1 states no rate, so such a spy fits a container of whatever rate. The
  // channel counts can be set just so that a mismatched sub-model can be built.
  explicit Spy(float offset_, double rate = -1, int in = 1, int out = 1) : DSP(in, out, rate), offset(offset_) {}
  void process(const float* const* input, float* const* output, int n) override {
    // Touches channel 0 alone, which is enough because the spies that process audio here have one
    // input and one output.
    for (int i = 0; i < n; ++i) output[0][i] = input[0][i] + offset;
  }
  // A positive count matters: it makes the base prewarm process at least one block, and the
  // container must pass this same 10 on when asked.
  int GetPrewarmSamples() override { return 10; }
  void prewarm() override {
    ++prewarms;
    // The base must still run, since it raises an unset block size to 4096, which one of the tests
    // reads back from the spy.
    DSP::prewarm();
  }
  void Reset(double rate, int max_block) override {
    // Noted before the base runs. The base Reset then prewarms if the flag is set, so a single
    // Reset can also raise the prewarm count by one.
    resets.push_back({rate, max_block});
    DSP::Reset(rate, max_block);
  }

  struct ResetCall {
    double rate;
    int max_block;
    // Lets a test compare the whole call list at once, which checks the number and order of calls
    // as well as their values.
    bool operator==(const ResetCall&) const = default;
  };
  float offset;
  int prewarms = 0;
  std::vector<ResetCall> resets;
};

// The raw pointers do not own the spies; the container does. They stay valid while the container
// lives, and moving this struct moves the owner without relocating the spies.
struct Spies {
  std::vector<Spy*> spies;
  std::unique_ptr<ContainerModel> container;
};

// Gives sub-model i the offset i + 1, so {0.5, 1.0} yields models that add 1 and 2. A processed
// zero therefore tells which sub-model ran.
Spies MakeContainer(const std::vector<double>& max_values, double rate = -1) {
  Spies made;
  std::vector<Submodel> list;
  for (size_t i = 0; i < max_values.size(); ++i) {
    auto spy = std::make_unique<Spy>(static_cast<float>(i + 1));
    // Taken before the move below, which leaves the local pointer null.
    made.spies.push_back(spy.get());
    list.push_back({max_values[i], std::move(spy)});
  }
  made.container = std::make_unique<ContainerModel>(std::move(list), rate);
  return made;
}

// The offset of the sub-model that processes a block of zeros.
float Active(vek::DSP& model) {
  // With a zero input the result is exactly the offset of a spy, or the head bias of a constant
  // model. The output starts at -1, a value none of the sub-models gives, so a model that wrote
  // nothing would show.
  const float zero = 0.0f;
  float out = -1.0f;
  const float* in[] = {&zero};
  float* outs[] = {&out};
  model.process(in, outs, 1);
  return out;
}

// A core file of a constant model: an LSTM without hidden units outputs its head bias.
json ConstantFile(float value, double rate = -1) {
  // With no hidden units the layout shrinks to a single weight, the head bias, so the list holds
  // just the value.
  json file = {{"version", "0.6.0"},
               {"architecture", "LSTM"},
               {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 0}}},
               {"weights", {value}}};
  // The key is left out for a rate that is not positive, and the loaded model then reports -1.
  if (rate > 0) file["sample_rate"] = rate;
  return file;
}

// The outer weight list is empty because the weights sit in the sub-models' own nested files.
json ContainerFile(json submodels, double rate = -1) {
  json file = {{"version", "0.6.0"},
               {"architecture", "SlimmableContainer"},
               {"config", {{"submodels", submodels}}},
               {"weights", json::array()}};
  if (rate > 0) file["sample_rate"] = rate;
  return file;
}

// The comparison is strict: 0.49 is below 0.5 and picks the first sub-model, while 0.5 is not and
// moves on to the second. A size below none of the limits, such as 5.0, falls back to the last
// one.
TEST(Container, SizeSelectsTheFirstSubmodelAboveIt) {
  Spies made = MakeContainer({0.5, 1.0});
  ContainerModel& container = *made.container;
  EXPECT_EQ(container.in_channels, 1);
  EXPECT_EQ(container.out_channels, 1);
  EXPECT_EQ(Active(container), 2.0f);  // the largest starts active
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order counts, since the cases share one container. NaN comes after -1.0, which selected
  // the first sub-model, so its result of 2 proves a real switch: NaN compares false with both
  // limits and falls through to the last.
  const std::vector<std::pair<double, float>> cases = {{0.3, 1}, {0.49, 1}, {0.5, 2}, {0.7, 2}, {1.0, 2},
                                                       {5.0, 2}, {-1.0, 1}, {nan, 2}, {0.0, 1}};
  for (const auto& [size, offset] : cases) {
    container.SetSlimmableSize(size);
    EXPECT_EQ(Active(container), offset) << "size " << size;
    EXPECT_EQ(container.active_index(), static_cast<size_t>(offset - 1)) << "size " << size;
  }
}

// Follows one container through a sequence of calls, so later expectations depend on the earlier
// ones. The spies state no rate of their own; the rates they record come from the container.
TEST(Container, OnlyTheSubmodelBeingActivatedIsReset) {
  Spies made = MakeContainer({0.25, 0.75, 1.0}, 48000);
  ContainerModel& container = *made.container;
  Spy& small = *made.spies[0];
  Spy& medium = *made.spies[1];
  Spy& large = *made.spies[2];

  // Before any Reset: the container's expected rate and block size 0; the
  // prewarm then sizes the sub-model itself.
  container.SetSlimmableSize(0.1);
  EXPECT_EQ(small.resets, (std::vector<Spy::ResetCall>{{48000, 0}}));
  EXPECT_EQ(small.prewarms, 1);
  EXPECT_EQ(small.max_buffer_size, 4096);
  // The largest was active from construction on, yet neither being built in nor being switched
  // away from resets it.
  EXPECT_TRUE(large.resets.empty());

  // Reset works on the active sub-model only and records the rate and size here.
  container.Reset(44100, 128);
  EXPECT_EQ(container.max_buffer_size, 128);
  EXPECT_EQ(container.reset_sample_rate, 44100);
  // This is the second entry: the first came from the activation above.
  EXPECT_EQ(small.resets.back(), (Spy::ResetCall{44100, 128}));
  EXPECT_TRUE(medium.resets.empty());
  EXPECT_TRUE(large.resets.empty());

  // A change resets the new choice with the last Reset's rate and size.
  container.SetPrewarmOnReset(false);
  // The flag goes to inactive sub-models too. Otherwise the one activated next would still prewarm
  // on its reset.
  for (Spy* spy : made.spies) EXPECT_FALSE(spy->GetPrewarmOnReset());
  EXPECT_FALSE(container.GetPrewarmOnReset());
  container.SetSlimmableSize(0.8);
  // 0.8 is not below 0.75, so the choice skips the medium sub-model and lands on the large one.
  EXPECT_EQ(large.resets, (std::vector<Spy::ResetCall>{{44100, 128}}));
  EXPECT_EQ(large.prewarms, 0);
  // Its two resets are the activation and the container's Reset; losing its place adds none.
  EXPECT_EQ(small.resets.size(), 2u);

  // The same choice again changes nothing.
  container.SetSlimmableSize(0.9);
  EXPECT_EQ(large.resets.size(), 1u);
  // The sizes used were 0.1, 0.8 and 0.9, none in the medium range from 0.25 up to 0.75.
  EXPECT_TRUE(medium.resets.empty());
  EXPECT_EQ(container.GetPrewarmSamples(), 10);
}

// With one entry the chosen index is 0 for sizes below the limit and, through the fallback, for
// 1.0 and 3.0 as well. The choice does not change, so there is nothing to reset.
TEST(Container, SingleSubmodelIsNeverResetBySize) {
  Spies made = MakeContainer({1.0});
  for (double size : {0.0, 0.5, 1.0, 3.0}) made.container->SetSlimmableSize(size);
  EXPECT_TRUE(made.spies[0]->resets.empty());
  // A direct prewarm is passed to the active sub-model without needing a reset first.
  made.container->prewarm();
  EXPECT_EQ(made.spies[0]->prewarms, 1);
}

TEST(Container, ConstructionChecks) {
  auto build = [](std::vector<Submodel> list, double rate) { ContainerModel model(std::move(list), rate); };
  // Sub-models hold unique pointers and cannot be copied out of an initializer list, so the
  // entries arrive in a vector and their models are moved over one by one.
  auto list = [](std::vector<std::pair<double, std::unique_ptr<vek::DSP>>> entries) {
    std::vector<Submodel> out;
    for (auto& [value, model] : entries) out.push_back({value, std::move(model)});
    return out;
  };
  // Holds a factory and not a finished list, because a move-only list could not be taken out of
  // the const table. The models are built when the case runs.
  struct Case {
    const char* message;
    std::function<std::vector<Submodel>()> make;
    double rate;
  };
  using P = std::pair<double, std::unique_ptr<vek::DSP>>;
  auto two = [&](double a, double b, double rate_a = -1, double rate_b = -1) {
    std::vector<P> entries;
    entries.emplace_back(a, std::make_unique<Spy>(0.0f, rate_a));
    entries.emplace_back(b, std::make_unique<Spy>(0.0f, rate_b));
    return list(std::move(entries));
  };
  // Equal limits are refused as well as falling ones. The pair 1.0, 0.5 breaks two rules, order
  // and a last limit of at least 1.0, and the order error is the one reported.
  const std::vector<Case> cases = {
      {"ContainerModel: no submodels provided", [] { return std::vector<Submodel>(); }, -1},
      {"ContainerModel: submodels must be sorted by ascending max_value", [&] { return two(0.5, 0.5); }, -1},
      {"ContainerModel: submodels must be sorted by ascending max_value", [&] { return two(1.0, 0.5); }, -1},
      {"ContainerModel: last submodel max_value must be >= 1.0", [&] { return two(0.3, 0.8); }, -1},
      {"ContainerModel: submodel sample rate mismatch (expected 48000, got 32000)",
       [&] { return two(0.5, 1.0, 48000, 32000); }, 48000},
      {"ContainerModel: submodel 1 has 2 input and 1 output channels, expected 1 and 1",
       [&] {
         // The message counts from zero, so the faulty second entry is submodel 1.
         std::vector<P> entries;
         entries.emplace_back(0.5, std::make_unique<Spy>(0.0f));
         entries.emplace_back(1.0, std::make_unique<Spy>(0.0f, -1, 2, 1));
         return list(std::move(entries));
       },
       -1},
  };
  for (const Case& c : cases) {
    try {
      build(c.make(), c.rate);
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << c.message << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A rate of -1 on either side matches anything.
  EXPECT_NO_THROW(build(two(0.5, 1.0, 32000, 44100), -1));
  EXPECT_NO_THROW(build(two(0.5, 1.0, -1, 44100), 44100));
}

// The parser must be in the registry before a test adds anything, and a second registration under
// the same name must throw instead of replacing the first.
TEST(Container, LoadsThroughTheCoreBuilder) {
  EXPECT_NE(vek::ConfigParserRegistry::instance().find("SlimmableContainer"), nullptr);
  try {
    vek::ConfigParserRegistry::instance().register_parser("SlimmableContainer", vek::container::create_config);
    ADD_FAILURE() << "registered twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config parser already registered for: SlimmableContainer");
  }

  const json file = ContainerFile({{{"max_value", 0.5}, {"model", ConstantFile(0.25f, 48000)}},
                                   {{"max_value", 1}, {"model", ConstantFile(0.75f)}}},
                                  48000);
  std::unique_ptr<vek::DSP> model = vek::get_dsp(file);
  EXPECT_EQ(model->GetExpectedSampleRate(), 48000);
  // The builder returns the base type, so the size control is reached by a cast to its separate
  // interface. Null would mean that the loaded model cannot change size.
  auto* slimmable = dynamic_cast<vek::SlimmableModel*>(model.get());
  ASSERT_NE(slimmable, nullptr);
  model->Reset(48000, 16);
  EXPECT_FLOAT_EQ(Active(*model), 0.75f);
  slimmable->SetSlimmableSize(0.2);
  EXPECT_FLOAT_EQ(Active(*model), 0.25f);

  // Each sub-model keeps its own header: the second gives no rate.
  const auto& container = dynamic_cast<const ContainerModel&>(*model);
  EXPECT_EQ(container.submodels()[0].max_value, 0.5);
  // The container's 48000 is not written into a sub-model that states no rate.
  EXPECT_EQ(container.submodels()[1].model->GetExpectedSampleRate(), -1);
}

TEST(Container, BadFilesAreRefused) {
  const json good = {{"max_value", 1.0}, {"model", ConstantFile(0.5f)}};
  struct Case {
    const char* name;
    json config;
    std::string message;  // the start of the exception's text
  };
  // Differs from the registered name in case alone, which shows that the lookup is case-sensitive.
  json unknown = ConstantFile(0.5f);
  unknown["architecture"] = "lstm";
  const std::vector<Case> cases = {
      {"no submodels", json::object(), "SlimmableContainer: 'submodels' must be a non-empty array"},
      {"null config", nullptr, "SlimmableContainer: 'submodels' must be a non-empty array"},
      {"empty", {{"submodels", json::array()}}, "SlimmableContainer: 'submodels' must be a non-empty array"},
      {"an object", {{"submodels", good}}, "SlimmableContainer: 'submodels' must be a non-empty array"},
      {"config a string", "submodels", "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
      {"entry a number", {{"submodels", {1}}}, "[json.exception.type_error.304] cannot use at() with number"},
      {"no max_value", {{"submodels", {{{"model", ConstantFile(0.5f)}}}}}, "[json.exception.out_of_range.403] key 'max_value' not found"},
      {"no model", {{"submodels", {{{"max_value", 1.0}}}}}, "[json.exception.out_of_range.403] key 'model' not found"},
      {"max_value a string", {{"submodels", {{{"max_value", "1"}, {"model", ConstantFile(0.5f)}}}}},
       "[json.exception.type_error.302] type must be number, but is string"},
      {"submodel of unknown architecture", {{"submodels", {{{"max_value", 1.0}, {"model", unknown}}}}},
       "No config parser registered for architecture: lstm"},
      {"unsorted", {{"submodels", {good, good}}}, "ContainerModel: submodels must be sorted by ascending max_value"},
  };
  for (const Case& c : cases) {
    // The header around the config stays valid, so the config put in its place is the sole cause
    // of the exception.
    json file = ContainerFile(json::array());
    file["config"] = c.config;
    // The handler takes std::exception because the json library's own exceptions do not derive
    // from std::runtime_error.
    try {
      vek::get_dsp(file);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.name;
    }
  }
  // The container's own rate against a sub-model's, through the builder.
  try {
    // A single entry with limit 1.0 meets the order and range rules, which leaves the rates as the
    // one thing to refuse.
    vek::get_dsp(ContainerFile({{{"max_value", 1.0}, {"model", ConstantFile(0.5f, 32000)}}}, 48000));
    ADD_FAILURE() << "rate mismatch accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ContainerModel: submodel sample rate mismatch (expected 48000, got 32000)");
  }
}

}  // namespace
