/*
 * Builds a DSP from a JSON document, a file path or a filled dspData record. The get_dsp overloads
 * all end in build, which checks version and sample rate, finds the parser registered for the
 * architecture, and lets the resulting ModelConfig create the model from the weights before the
 * metadata levels are set on it. Whether a version loads is decided by the most generous of the
 * registered checkers. Documents are read in place where possible, so a FileView is usable only
 * while its document lives.
 */
#include "core/get_dsp.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "common/JsonDocument.h"
#include "common/JsonNumbers.h"
#include "core/shared_document.h"

namespace vek {

namespace {

// The member of a required key. A non-object raises the library's own type
// error for keyed access; a missing key its out-of-range error.
const nlohmann::json& required(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) (void)j[key];  // const operator[] on a non-object throws type_error 305
  return j.at(key);
}

// "^\d+\.\d+\.\d+$" in full, matched by hand: the library's regex engine
// recurses once per character and overflows the stack on long strings.
bool is_three_part_version(const std::string& text) {
  // "0.5.4" passes; "0.5" fails at the missing second dot, and "1.2.3-beta" fails at the end
  // because i stops at 5 with text left over.
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Refuses an empty part, as in "1..2".
    if (i == start) return false;
  }
  return i == text.size();
}

// The list starts with the core checker, so core files are judged before anything is registered.
// Further checkers can raise a version's support level but not lower it.
struct VersionRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<const IVersionSupportChecker>> checkers{std::make_shared<CoreVersionSupportChecker>()};
};

VersionRegistry& version_registry() {
  // Constructed on first use, so a registration made during static initialisation elsewhere finds
  // it ready.
  static VersionRegistry registry;
  return registry;
}

// Metadata value of one key: empty for a non-object, a missing key or null;
// the library's type error for a value that is not a number.
std::optional<double> metadata_number(const nlohmann::json& metadata, const char* key) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return std::nullopt;
  return it->get<double>();
}

// The top level of a model file, read in place: the configuration and the
// metadata stay in the document (a nested model file lies inside its
// parent's configuration, so a copy at each level would cost the whole
// subtree again).
struct FileView {
  std::string version;
  std::string architecture;
  // Both pointers borrow from the document passed to read_file_view; changing or destroying it
  // leaves them dangling.
  const nlohmann::json* config = nullptr;
  const nlohmann::json* metadata = nullptr;  // null when the file has none
  std::vector<float> weights;
  double expected_sample_rate = -1.0;
};

// The order of the steps decides which error a file with several problems reports: version,
// configuration, weights, architecture, then sample rate.
FileView read_file_view(const nlohmann::json& file) {
  FileView view;
  view.version = required(file, "version").get<std::string>();
  // Checked before the weights are converted, so an unsupported file is refused without that work.
  verify_config_version(view.version);
  view.config = &required(file, "config");
  view.weights = GetWeights(file);
  view.architecture = required(file, "architecture").get<std::string>();
  // The file is known to be an object by now, since required() has thrown for anything else.
  const auto metadata = file.find("metadata");
  if (metadata != file.end()) view.metadata = &*metadata;
  view.expected_sample_rate = get_sample_rate_from_vek_file(file);
  return view;
}

bool is_core_architecture(const std::string& architecture) {
  return architecture == "WaveNet" || architecture == "LSTM" || architecture == "SlimmableContainer";
}

std::unique_ptr<DSP> build(const std::string& version, const std::string& architecture,
                           const nlohmann::json& config_json, const nlohmann::json* metadata_json,
                           std::vector<float> weights, double expected_sample_rate, DspLoadOptions options) {
  std::optional<ScopedPrewarmOnResetDefault> guard;
  // DSP's constructor takes its flag from the thread's default, so replacing the default here
  // reaches the model and any inner models built on this thread during the call.
  if (options.prewarm_on_reset) guard.emplace(*options.prewarm_on_reset);

  // Repeated here because a dspData record handed straight to get_dsp has not passed through
  // read_file_view.
  verify_config_version(version);
  common::checked_sample_rate(expected_sample_rate, "sample_rate");

  ModelMetadata metadata;
  metadata.sample_rate = expected_sample_rate;
  // A FileView without metadata gives a null pointer, a record without it a JSON null; both leave
  // the three levels unset.
  if (metadata_json && !metadata_json->is_null()) {
    metadata.loudness = metadata_number(*metadata_json, "loudness");
    metadata.input_level = metadata_number(*metadata_json, "input_level_dbu");
    metadata.output_level = metadata_number(*metadata_json, "output_level_dbu");
  }

  // A parser that a host registered may read nested files from copies of its
  // own, which the thread's shared document does not cover.
  std::optional<SharedDocumentScope> foreign;
  // Declared outside the if so that it stays in force through parsing and creation, until build
  // returns.
  if (!is_core_architecture(architecture)) foreign.emplace(nullptr);
  std::unique_ptr<ModelConfig> config = parse_model_config_json(architecture, config_json, expected_sample_rate);
  std::unique_ptr<DSP> model = create_dsp(std::move(config), std::move(weights), metadata);

  // The option governs only the build. With a thread default of true and an option of false, the
  // model is constructed with the flag off and handed back with it on, so later Resets prewarm.
  if (guard) model->SetPrewarmOnReset(guard->saved());
  return model;
}

std::unique_ptr<DSP> build(const FileView& view, std::vector<float> weights, DspLoadOptions options) {
  return build(view.version, view.architecture, *view.config, view.metadata, std::move(weights),
               view.expected_sample_rate, options);
}

}  // namespace

// --- version rules ----------------------------------------------------------------

Version ParseVersion(const std::string& version) {
  // "1.2.3" gives first = 1 and second = 3, hence the pieces "1", "2" and "3". With fewer than two
  // dots the remaining pieces stay empty, and the number loop below refuses them.
  const size_t first = version.find('.');
  const size_t second = first == std::string::npos ? std::string::npos : version.find('.', first + 1);
  std::string pieces[3];
  if (first == std::string::npos) {
    pieces[0] = version;
  } else {
    pieces[0] = version.substr(0, first);
    if (second == std::string::npos) {
      pieces[1] = version.substr(first + 1);
    } else {
      pieces[1] = version.substr(first + 1, second - first - 1);
      // The last piece ends at a line break. Without one, find returns npos and the count becomes
      // huge, which substr cuts to the end of the string.
      pieces[2] = version.substr(second + 1, version.find('\n', second + 1) - second - 1);
    }
  }

  int values[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    const char* begin = pieces[k].c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for a new one.
    errno = 0;
    // Conversion stops at the first character that is not a digit, so "4-beta" reads as 4.
    // CoreVersionSupportChecker applies the strict pattern before it calls this function.
    const long value = std::strtol(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("Invalid version string: " + version);
    // The INT limits matter where long is wider than int; where the two are equal, ERANGE catches
    // the overflow.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
      throw std::out_of_range("Version string out of range: " + version);
    }
    values[k] = static_cast<int>(value);
  }
  // Runs after all three pieces are converted, so "-1.2.x" is reported as invalid rather than
  // negative.
  for (int value : values) {
    if (value < 0) throw std::invalid_argument("Negative version component: " + version);
  }
  return Version{values[0], values[1], values[2]};
}

int CoreVersionSupportChecker::support(const std::string& version) const {
  // The pattern has to come first: ParseVersion throws on malformed text, whereas a checker should
  // answer "unsupported" so that the others can still be asked.
  if (!is_three_part_version(version)) return kVersionUnsupported;
  const Version v = ParseVersion(version);
  const Version latest = ParseVersion(LATEST_FULLY_SUPPORTED_VEK_FILE_VERSION);
  const Version earliest = ParseVersion(EARLIEST_SUPPORTED_VEK_FILE_VERSION);

  auto below = [](const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.patch < b.patch;
  };
  const bool in_range = !below(v, earliest) && v.major <= latest.major && v.minor <= latest.minor;
  if (!in_range) return kVersionUnsupported;
  // Only a newer patch of the latest minor version is partial. If the latest were 0.7.0, then
  // 0.7.1 would be partial, while 0.8.0 would already be refused by the range test.
  if (v.major == latest.major && v.minor == latest.minor && v.patch > latest.patch) return kVersionPartiallySupported;
  return kVersionFullySupported;
}

int is_version_supported(std::string version) {
  auto& registry = version_registry();
  // Held while the checkers run, and not recursive: a checker's support() must not call this
  // function or register another checker.
  std::lock_guard<std::mutex> lock(registry.mutex);
  int level = kVersionUnsupported;
  // Taking the maximum relies on the support constants rising from unsupported through partial to
  // full.
  for (const auto& checker : registry.checkers) level = std::max(level, checker->support(version));
  return level;
}

void register_version_support_checker(std::shared_ptr<const IVersionSupportChecker> checker) {
  // Refused at registration because is_version_supported calls through each stored pointer without
  // a test.
  if (!checker) throw std::invalid_argument("version support checker cannot be null");
  auto& registry = version_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.checkers.push_back(std::move(checker));
}

// Only an unsupported version stops the load; partial support prints a warning to stderr and
// carries on.
void verify_config_version(std::string version) {
  const int level = is_version_supported(version);
  if (level == kVersionUnsupported) {
    throw std::runtime_error("Model config is an unsupported version " + version + ".");
  }
  if (level == kVersionPartiallySupported) {
    std::cerr << "Model config is a partially-supported version " << version << ". Continuing with partial support."
              << std::endl;
  }
}

// --- model file ----------------------------------------------------------------------

std::vector<float> GetWeights(const nlohmann::json& file) {
  if (!file.is_object() || !file.contains("weights")) {
    throw std::runtime_error("Corrupted model file is missing weights.");
  }
  return common::json_float_list(file.at("weights"), "weights");
}

double get_sample_rate_from_vek_file(const nlohmann::json& file) {
  // -1 means the file states no rate. A rate that is present but not a number, such as a string,
  // raises the JSON library's type error.
  if (!file.is_object() || !file.contains("sample_rate")) return -1.0;
  return common::checked_sample_rate(file.at("sample_rate").get<double>(), "sample_rate");
}

void populate_dsp_data(const nlohmann::json& file, dspData& data) {
  FileView view = read_file_view(file);
  // The record's own copies, made so that a failed allocation cannot end in
  // the JSON library's allocating destructor (common/JsonDocument.h).
  nlohmann::json config = common::copy_document(*view.config);
  // If copying the metadata throws, this guard takes the finished configuration copy apart. On
  // success it finds the record's previous value, swapped in below.
  common::DismantleOnExit config_guard(config);
  nlohmann::json metadata = view.metadata ? common::copy_document(*view.metadata) : nlohmann::json();
  common::DismantleOnExit metadata_guard(metadata);
  // The parsing and copying above come before the first write to data, so a file refused there
  // leaves the record as it was.
  data.version = std::move(view.version);
  data.architecture = std::move(view.architecture);
  // The old value is dismantled before the swap, since it may be as deeply nested as the new one.
  common::dismantle(data.config);
  data.config.swap(config);
  common::dismantle(data.metadata);
  data.metadata.swap(metadata);
  data.weights = std::move(view.weights);
  data.expected_sample_rate = view.expected_sample_rate;
}

// --- registry ------------------------------------------------------------------------

ConfigParserRegistry& ConfigParserRegistry::instance() {
  static ConfigParserRegistry registry;
  return registry;
}

void ConfigParserRegistry::register_parser(const std::string& name, ConfigParser parser) {
  // A duplicate name is an error and the first parser stays in place.
  if (parsers_.count(name)) throw std::runtime_error("Config parser already registered for: " + name);
  parsers_.emplace(name, std::move(parser));
}

const ConfigParser* ConfigParserRegistry::find(const std::string& name) const {
  auto it = parsers_.find(name);
  // The pointer refers to the registry's own entry, so the caller must not free it; null means the
  // name is unknown, which parse_model_config_json turns into an exception.
  return it == parsers_.end() ? nullptr : &it->second;
}

std::unique_ptr<ModelConfig> parse_model_config_json(const std::string& architecture, const nlohmann::json& config,
                                                     double sample_rate) {
  const ConfigParser* parser = ConfigParserRegistry::instance().find(architecture);
  if (!parser) throw std::runtime_error("No config parser registered for architecture: " + architecture);
  return (*parser)(config, sample_rate);
}

// The configuration must not be null. It is destroyed when this call ends, so the created model
// cannot keep references into it.
std::unique_ptr<DSP> create_dsp(std::unique_ptr<ModelConfig> config, std::vector<float> weights,
                                const ModelMetadata& metadata) {
  std::unique_ptr<DSP> model = config->create(std::move(weights), metadata.sample_rate);
  // A value missing from the metadata is not written, so HasLoudness and its counterparts can
  // still tell "absent" from 0.
  if (metadata.loudness) model->SetLoudness(*metadata.loudness);
  if (metadata.input_level) model->SetInputLevel(*metadata.input_level);
  if (metadata.output_level) model->SetOutputLevel(*metadata.output_level);
  return model;
}

// --- builder entry points ------------------------------------------------------------------

std::unique_ptr<DSP> get_dsp(dspData& data, DspLoadOptions options) {
  // Consumes the weights: they move into build's parameter and are gone from the record even if
  // build throws, so the record needs new weights before another call.
  std::unique_ptr<DSP> model = build(data.version, data.architecture, data.config, &data.metadata,
                                     std::move(data.weights), data.expected_sample_rate, options);
  // A moved-from vector has an unspecified content; clearing makes it definitely empty.
  data.weights.clear();
  return model;
}

std::unique_ptr<DSP> get_dsp(const nlohmann::json& file, dspData& data, DspLoadOptions options) {
  // The record is filled before the model is built, so it holds the new file's data even when
  // build throws.
  populate_dsp_data(file, data);
  // The record keeps everything it was given, weights included.
  return build(data.version, data.architecture, data.config, &data.metadata, data.weights,
               data.expected_sample_rate, options);
}

std::unique_ptr<DSP> get_dsp(const nlohmann::json& file, DspLoadOptions options) {
  FileView view = read_file_view(file);
  std::vector<float> weights = std::move(view.weights);
  return build(view, std::move(weights), options);
}

namespace {
nlohmann::json read_model_file(const std::filesystem::path& path) {
  // Tested up front because opening a missing path with ifstream does not throw by default; it
  // only leaves the stream in a failed state.
  if (!std::filesystem::exists(path)) throw std::runtime_error("Config file doesn't exist!\n");
  std::ifstream stream(path);
  return common::read_json_document(stream);
}
}  // namespace

std::unique_ptr<DSP> get_dsp(std::filesystem::path path, dspData& data, DspLoadOptions options) {
  nlohmann::json file = read_model_file(path);
  // Declared after the document, so it runs while the document still exists, also when get_dsp
  // throws. The record keeps its own copies and is unaffected.
  common::DismantleOnExit file_guard(file);
  return get_dsp(file, data, options);
}

std::unique_ptr<DSP> get_dsp(std::filesystem::path path, DspLoadOptions options) {
  nlohmann::json file = read_model_file(path);
  common::DismantleOnExit file_guard(file);
  // Reads the configuration straight from the document without copying it; the model is complete
  // before the guard takes the document apart.
  return get_dsp(file, options);
}

}  // namespace vek
