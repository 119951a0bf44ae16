// The core's model-file reader, its version rules and the model builder.
//
// A core model file is one JSON object: "version", "architecture", "config",
// "weights", optional "metadata" and "sample_rate". The builder applies the
// version rules, looks "architecture" up in ConfigParserRegistry, lets the
// registered parser turn "config" into a ModelConfig, and lets that build the
// model from the weights. Architectures register themselves from static
// initialisers of their own sources (link the library whole, target vek).
//
// Everything here runs at load time: it allocates and raises.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/JsonDocument.h"
#include "core/dsp.h"

namespace vek {

// --- model file and version rules -------------------------------------------

inline const std::string LATEST_FULLY_SUPPORTED_VEK_FILE_VERSION = "0.7.0";
inline const std::string EARLIEST_SUPPORTED_VEK_FILE_VERSION = "0.5.0";

// The model file as read.
struct dspData {
  std::string version;
  std::string architecture;
  nlohmann::json config;
  nlohmann::json metadata;  // null when the file has none
  std::vector<float> weights;
  double expected_sample_rate = -1.0;
};

// What the builder attaches to the outermost model.
struct ModelMetadata {
  double sample_rate = -1.0;
  std::optional<double> loudness;
  std::optional<double> input_level;
  std::optional<double> output_level;
};

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// Support levels.
constexpr int kVersionUnsupported = 0;
constexpr int kVersionPartiallySupported = 1;
constexpr int kVersionFullySupported = 2;

class IVersionSupportChecker {
public:
  virtual ~IVersionSupportChecker() = default;
  virtual int support(const std::string& version) const = 0;
};

// 0.5.0 up to 0.7.0 fully, later 0.7 patches partially, all else not.
class CoreVersionSupportChecker : public IVersionSupportChecker {
public:
  int support(const std::string& version) const override;
};

// Reads the top level into `data`, verifying the version first.
void populate_dsp_data(const nlohmann::json& file, dspData& data);
// Throws "Corrupted model file is missing weights." without a "weights" member.
std::vector<float> GetWeights(const nlohmann::json& file);
// "sample_rate", or -1 when absent.
double get_sample_rate_from_vek_file(const nlohmann::json& file);
// Returns for a fully or partially supported version (warning on standard
// error for the latter); throws std::runtime_error otherwise.
void verify_config_version(std::string version);
// Highest level any registered checker gives.
int is_version_supported(std::string version);
// Lets a host accept versions the core does not know. Throws
// std::invalid_argument for a null checker.
void register_version_support_checker(std::shared_ptr<const IVersionSupportChecker> checker);
// Three dot-separated decimal components; std::invalid_argument for a
// missing or negative component, std::out_of_range beyond 32 bits.
Version ParseVersion(const std::string& version);

// --- architecture registry ----------------------------------------------------

class ModelConfig {
public:
  virtual ~ModelConfig() = default;
  // Builds a new model from the weights; called once per configuration.
  virtual std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) = 0;
};

using ConfigParser = std::function<std::unique_ptr<ModelConfig>(const nlohmann::json& config, double sample_rate)>;

class ConfigParserRegistry {
public:
  static ConfigParserRegistry& instance();
  // Throws "Config parser already registered for: <name>", keeping the first.
  void register_parser(const std::string& name, ConfigParser parser);
  // Null when the name is not registered (names match exactly).
  const ConfigParser* find(const std::string& name) const;

private:
  std::unordered_map<std::string, ConfigParser> parsers_;
};

// Registers one architecture from a static initialiser.
struct ConfigParserRegistration {
  ConfigParserRegistration(const std::string& name, ConfigParser parser) {
    ConfigParserRegistry::instance().register_parser(name, std::move(parser));
  }
};

namespace factory {
// A ModelConfig around a factory function; its create uses the stored sample
// rate, not the one it is given.
class FactoryConfig : public ModelConfig {
public:
  using Factory = std::function<std::unique_ptr<DSP>(const nlohmann::json&, std::vector<float>, double)>;
  FactoryConfig(Factory factory_, nlohmann::json config_, double sample_rate_)
      : factory(std::move(factory_)), config(std::move(config_)), sample_rate(sample_rate_) {}
  // Dismantles the copy: destroying it allocates nothing (common/JsonDocument.h).
  ~FactoryConfig() override { common::dismantle(config); }
  std::unique_ptr<DSP> create(std::vector<float> weights, double) override {
    return factory(config, std::move(weights), sample_rate);
  }
  Factory factory;
  nlohmann::json config;
  double sample_rate;
};
}  // namespace factory

// Looks the name up and parses; "No config parser registered for
// architecture: <name>" when it is unknown. No version test, no metadata.
std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture, const nlohmann::json& config,
                                                     double sample_rate);
// config->create(weights, metadata.sample_rate), then the metadata attached.
std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata);

// --- model builder ----------------------------------------------------------------

struct DspLoadOptions {
  // When set: the thread's prewarm-on-reset default while the model is
  // built; the returned model then gets the default that was in force before.
  std::optional<bool> prewarm_on_reset;
};

std::unique_ptr<DSP> get_dsp(const nlohmann::json& file, DspLoadOptions options = {});
// Fills `data` from the file (weights included) and builds from a copy.
std::unique_ptr<DSP> get_dsp(const nlohmann::json& file, dspData& data, DspLoadOptions options = {});
std::unique_ptr<DSP> get_dsp(std::filesystem::path path, DspLoadOptions options = {});
std::unique_ptr<DSP> get_dsp(std::filesystem::path path, dspData& data, DspLoadOptions options = {});
// Builds from an already read record; its weights are moved out.
std::unique_ptr<DSP> get_dsp(dspData& data, DspLoadOptions options = {});

}  // namespace vek
