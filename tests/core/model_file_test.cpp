/*
 * Feeds small in-memory model files to the core loader and checks which versions load, which error
 * comes first for a broken file, what lands in the record and the model, and how the parser
 * registry behaves. Many cases start from MinimalFile, change a key or two and pass the result to
 * vek::get_dsp in its JSON, record or path form. The version checkers, the parser registry and the
 * prewarm default belong to the whole process. ProbeModel reaches the loader through that registry
 * and reports back through a global flag.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/get_dsp.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

// Smallest "LSTM" file: no layers, so the model passes its input through.
json MinimalFile(const std::string& version) {
  // A braced pair that begins with a string becomes an object member, while {0.5} becomes a
  // one-element array. Sample rate and metadata are left out, so a test that needs them adds them.
  return json{{"version", version},
              {"architecture", "LSTM"},
              {"config", {{"num_layers", 0}, {"input_size", 1}, {"hidden_size", 0}}},
              {"weights", {0.5}}};
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Stepping on by one character, not by the needle's length, counts overlapping matches: "aa" in
  // "aaa" is found at 0 and 1, giving 2.
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(VersionRules, SupportedPartialAndRefusedVersions) {
  const std::string partial_line = ". Continuing with partial support.\n";
  for (const std::string v : {"0.5.0", "0.5.5", "0.6.9", "0.7.0", "0.05.00"}) {
    // GoogleTest allows one stderr capture at a time, so each pass must end its own with
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(vek::get_dsp(MinimalFile(v))) << v;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << v;
  }
  for (const std::string v : {"0.7.1", "0.7.10"}) {
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(vek::get_dsp(MinimalFile(v))) << v;
    const std::string err = testing::internal::GetCapturedStderr();
    // Tested while reading the file and again while building.
    EXPECT_EQ(err, "Model config is a partially-supported version " + v + partial_line +
                       "Model config is a partially-supported version " + v + partial_line);
  }
  // The first four are well formed but lie outside 0.5 to 0.7. The rest break the three-number
  // form, and the very long ones must end in the same ordinary exception.
  for (const std::string& v : std::vector<std::string>{"0.4.9", "0.8.0", "1.0.0", "0.10.0", "0.5", "0.5.0-rc1", " 0.5.0", "v0.5.0", "0.5.0\n",
                              "", "0..5", "+0.5.0", std::string(1'000'000, '1'), "0.5." + std::string(300'000, '7') + "x"}) {
    try {
      vek::get_dsp(MinimalFile(v));
      ADD_FAILURE() << v.substr(0, 20) << " accepted";
    } catch (const std::runtime_error& e) {
      // what() returns a C string, but the std::string on the right makes EXPECT_EQ compare
      // characters, not addresses. The message carries the whole version, while the failure label
      // is cut to 20 characters because some versions are huge.
      EXPECT_EQ(e.what(), "Model config is an unsupported version " + v + ".") << v.substr(0, 20);
    }
  }
}

TEST(VersionRules, ComponentBeyond32BitsIsOutOfRange) {
  // 99999999999 has the right form but exceeds 2147483647, the largest 32-bit int. The error is
  // std::out_of_range, a logic_error, so a handler for runtime_error alone does not catch it.
  const std::string v = "0.7.99999999999";
  try {
    vek::verify_config_version(v);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(e.what(), "Version string out of range: " + v);
  }
}

TEST(VersionRules, ParseVersion) {
  const vek::Version v = vek::ParseVersion("0.12.3");
  EXPECT_EQ(v.major, 0);
  EXPECT_EQ(v.minor, 12);
  EXPECT_EQ(v.patch, 3);
  // ParseVersion is laxer than the check made on loading: it takes the leading space, the plus
  // sign and the trailing letters here, whereas get_dsp refuses " 0.5.0" and "+0.5.0" above.
  EXPECT_EQ(vek::ParseVersion(" 1.+2.3abc").minor, 2);
  EXPECT_THROW(vek::ParseVersion("1.x.3"), std::invalid_argument);
  EXPECT_THROW(vek::ParseVersion("1.2"), std::invalid_argument);
  try {
    vek::ParseVersion("1.-2.3");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Negative version component: 1.-2.3");
  }
}

// Raises 0.9.3 (unknown to the core) and tries to lower 0.6.0.
class HostChecker : public vek::IVersionSupportChecker {
public:
  int support(const std::string& version) const override {
    if (version == "0.9.3") return vek::kVersionFullySupported;
    return vek::kVersionUnsupported;
  }
};

TEST(VersionRules, HostCheckersCanOnlyWidenSupport) {
  EXPECT_THROW(vek::register_version_support_checker(nullptr), std::invalid_argument);
  // This holds only until the checker is registered below. The test does not take the checker out
  // again, so other tests here keep clear of 0.9.3.
  EXPECT_EQ(vek::is_version_supported("0.9.3"), vek::kVersionUnsupported);
  vek::register_version_support_checker(std::make_shared<HostChecker>());
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(vek::get_dsp(MinimalFile("0.9.3")));
  // The checker calls 0.6.0 unsupported, yet the core's own answer stands: the more favourable of
  // the two counts.
  EXPECT_NO_THROW(vek::get_dsp(MinimalFile("0.6.0")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Names the catch clause a case must end in. The JSON library's exceptions derive from
// std::exception and not from runtime_error, so the two clauses never overlap.
enum class Raises { JsonError, RuntimeError };

TEST(ModelFile, ReaderErrorsComeInFileOrder) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    Raises raises;
    std::string message;  // a substring of what()
  };
  // Where a case breaks two things, the expected message tells which is read first: config before
  // weights, weights before architecture, and metadata before the architecture name is looked up.
  const Case cases[] = {
      {"not an object", [](json& f) { f = json::array({1, 2}); }, Raises::JsonError,
       "cannot use operator[] with a string argument with array"},
      {"no version", [](json& f) { f.erase("version"); }, Raises::JsonError, "key 'version' not found"},
      {"version is a number", [](json& f) { f["version"] = 0.6; }, Raises::JsonError,
       "type must be string, but is number"},
      {"bad version before missing weights", [](json& f) { f["version"] = "0.4.0"; f.erase("weights"); },
       Raises::RuntimeError, "Model config is an unsupported version 0.4.0."},
      {"no config before missing weights", [](json& f) { f.erase("config"); f.erase("weights"); },
       Raises::JsonError, "key 'config' not found"},
      {"no weights before missing architecture", [](json& f) { f.erase("weights"); f.erase("architecture"); },
       Raises::RuntimeError, "Corrupted model file is missing weights."},
      {"weights not an array", [](json& f) { f["weights"] = json::object(); }, Raises::JsonError,
       "type must be array, but is object"},
      {"weight not a number", [](json& f) { f["weights"] = {1, "a"}; }, Raises::JsonError,
       "type must be number, but is string"},
      {"no architecture", [](json& f) { f.erase("architecture"); }, Raises::JsonError,
       "key 'architecture' not found"},
      {"architecture not a string", [](json& f) { f["architecture"] = 3; }, Raises::JsonError,
       "type must be string, but is number"},
      {"sample rate null", [](json& f) { f["sample_rate"] = nullptr; }, Raises::JsonError,
       "type must be number, but is null"},
      {"metadata before the architecture",
       [](json& f) { f["metadata"] = {{"loudness", "loud"}}; f["architecture"] = "Nope"; }, Raises::JsonError,
       "type must be number, but is string"},
      {"architecture in lower case", [](json& f) { f["architecture"] = "lstm"; }, Raises::RuntimeError,
       "No config parser registered for architecture: lstm"},
      {"unknown architecture", [](json& f) { f["architecture"] = "Transformer"; }, Raises::RuntimeError,
       "No config parser registered for architecture: Transformer"},
  };
  for (const auto& c : cases) {
    json file = MinimalFile("0.6.0");
    c.edit(file);
    try {
      vek::get_dsp(file);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const json::exception& e) {
      EXPECT_EQ(c.raises, Raises::JsonError) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.raises, Raises::RuntimeError) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

TEST(ModelFile, RecordFieldsMetadataAndSampleRate) {
  json file = MinimalFile("0.6.0");
  file["weights"] = {1, 2.5, true};
  file["sample_rate"] = 48000;
  // A null level counts as not given, unlike a null sample rate, which the table above shows to be
  // an error.
  file["metadata"] = {{"loudness", -20.5}, {"input_level_dbu", nullptr}, {"output_level_dbu", 3}};
  vek::dspData record;
  auto model = vek::get_dsp(file, record);
  EXPECT_EQ(record.weights, (std::vector<float>{1.0f, 2.5f, 1.0f}));  // the record keeps its weights
  EXPECT_EQ(record.architecture, "LSTM");
  EXPECT_EQ(record.expected_sample_rate, 48000.0);
  EXPECT_EQ(model->GetExpectedSampleRate(), 48000.0);
  EXPECT_EQ(model->GetLoudness(), -20.5);
  EXPECT_FALSE(model->HasInputLevel());
  EXPECT_EQ(model->GetOutputLevel(), 3.0);

  file.erase("sample_rate");
  // Metadata that is no object is skipped without error, and the missing sample rate reads as -1,
  // meaning unknown.
  file["metadata"] = "not an object";
  model = vek::get_dsp(file);
  EXPECT_EQ(model->GetExpectedSampleRate(), -1.0);
  EXPECT_FALSE(model->HasLoudness());
  EXPECT_FALSE(model->HasInputLevel());
  EXPECT_FALSE(model->HasOutputLevel());
}

TEST(ModelFile, RecordEntryPointMovesWeightsAndWarnsOnce) {
  vek::dspData record;
  vek::populate_dsp_data(MinimalFile("0.6.0"), record);
  // Changing the version after populate_dsp_data leaves the build as the single place that tests
  // 0.7.3, hence one warning where the JSON form gives two.
  record.version = "0.7.3";
  testing::internal::CaptureStderr();
  auto model = vek::get_dsp(record);
  EXPECT_EQ(Count(testing::internal::GetCapturedStderr(), "partially-supported version 0.7.3"), 1u);
  // The weights have been moved into the build, so the record cannot supply them to a second build
  // until they are filled in again.
  EXPECT_TRUE(record.weights.empty());
  EXPECT_EQ(record.version, "0.7.3");
}

TEST(ModelFile, PathEntryPoints) {
  try {
    vek::get_dsp(std::filesystem::path(vektest::TempDir() / "no-such-model.vek"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config file doesn't exist!\n");
  }
  // Text after the JSON value is ignored.
  const auto path = vektest::WriteFile("trailing.vek", MinimalFile("0.6.0").dump() + " trailing junk {");
  vek::dspData record;
  auto model = vek::get_dsp(path, record);
  ASSERT_TRUE(model);
  EXPECT_EQ(record.version, "0.6.0");
  EXPECT_TRUE(vek::get_dsp(path));
}

// A test architecture registered from this executable's static initialiser,
// as a host would register one. It records the flag it was constructed with.
bool gProbeFlagAtConstruction = true;

class ProbeModel : public vek::DSP {
public:
  // The base constructor has run by now, so this reads the default in force during the build. The
  // global starts as true, so a false proves that construction came this way.
  ProbeModel() : DSP(1, 1, -1) { gProbeFlagAtConstruction = GetPrewarmOnReset(); }
};

class ProbeConfig : public vek::ModelConfig {
public:
  std::unique_ptr<vek::DSP> create(std::vector<float>, double) override { return std::make_unique<ProbeModel>(); }
};

const vek::ConfigParserRegistration probeRegistration("TestProbe", [](const json&, double) {
  return std::make_unique<ProbeConfig>();
});

TEST(Registry, LoadOptionsGovernTheBuildOnly) {
  json file = MinimalFile("0.6.0");
  file["architecture"] = "TestProbe";
  ASSERT_TRUE(vek::GetPrewarmOnResetDefault());
  auto model = vek::get_dsp(file, vek::DspLoadOptions{false});
  EXPECT_FALSE(gProbeFlagAtConstruction);
  EXPECT_TRUE(model->GetPrewarmOnReset());  // the caller's default
  EXPECT_TRUE(vek::GetPrewarmOnResetDefault());

  // A failing build still restores the default.
  file["version"] = "0.1.0";
  EXPECT_THROW(vek::get_dsp(file, vek::DspLoadOptions{false}), std::runtime_error);
  EXPECT_TRUE(vek::GetPrewarmOnResetDefault());
}

TEST(Registry, DuplicateNamesAreRefusedAndTheFirstKept) {
  try {
    // Had this parser replaced the first, it would return null and the LSTM load below would fail.
    vek::ConfigParserRegistry::instance().register_parser("LSTM", [](const json&, double) { return nullptr; });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config parser already registered for: LSTM");
  }
  EXPECT_TRUE(vek::get_dsp(MinimalFile("0.6.0")));
  EXPECT_THROW(vek::parse_model_config_json("Nope", json::object(), 48000), std::runtime_error);
}

TEST(Registry, FactoryConfigUsesItsOwnSampleRate) {
  double seen = 0;
  vek::factory::FactoryConfig config(
      [&seen](const json&, std::vector<float>, double sr) {
        seen = sr;
        return std::make_unique<vek::DSP>(1, 1, sr);
      },
      json::object(), 44100.0);
  // The 96000 passed here is ignored in favour of the 44100 given at construction. The lambda
  // writes to seen by reference, so config must not be used after seen is gone.
  config.create({}, 96000.0);
  EXPECT_EQ(seen, 44100.0);
  // A null factory is an empty std::function: construction accepts it and the call in create
  // throws.
  vek::factory::FactoryConfig empty(nullptr, json::object(), 1.0);
  EXPECT_THROW(empty.create({}, 1.0), std::bad_function_call);
}

}  // namespace
