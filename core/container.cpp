#include "core/container.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/JsonDocument.h"
#include "common/ModelNesting.h"
#include "common/ResizeAll.h"

namespace vek::container {

namespace {

// The builder's parser: reads the configuration in place, which outlives the
// configuration's create there (the sub-models' files lie inside it, and a
// copy at each level would cost the whole subtree again).
std::unique_ptr<ModelConfig> borrow_config(const nlohmann::json& config, double) {
  return std::make_unique<ContainerConfig>(&config);
}

const ConfigParserRegistration registration("SlimmableContainer", borrow_config);

std::string format_rate(double rate) {
  std::ostringstream text;
  text << rate;  // six significant digits: 48000 stays 48000
  return text.str();
}
}  // namespace

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double) {
  // The configuration object first: a finished copy is never left to the
  // JSON library's allocating destructor.
  auto made = std::make_unique<ContainerConfig>(nlohmann::json());
  made->config = common::copy_document(config);
  return made;
}

ContainerConfig::~ContainerConfig() { common::dismantle(config); }

std::unique_ptr<DSP> ContainerConfig::create(std::vector<float>, double sample_rate) {
  const nlohmann::json& source = _borrowed ? *_borrowed : config;
  // Keyed access on a const value that is neither an object nor null raises
  // the library's type error; null counts as a configuration without "submodels".
  if (!source.is_object() && !source.is_null()) (void)source["submodels"];
  const nlohmann::json* entries = nullptr;
  if (source.is_object()) {
    auto it = source.find("submodels");
    if (it != source.end()) entries = &*it;
  }
  if (entries == nullptr || !entries->is_array() || entries->empty()) {
    throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");
  }

  std::vector<Submodel> submodels;
  submodels.reserve(entries->size());
  for (const nlohmann::json& entry : *entries) {
    // at() raises the library's errors for a non-object entry and a missing key.
    const double max_value = entry.at("max_value").get<double>();
    common::NestedModelScope nested;
    submodels.push_back({max_value, get_dsp(entry.at("model"))});
  }
  return std::make_unique<ContainerModel>(std::move(submodels), sample_rate);
}

ContainerModel::ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate_)
    : DSP(1, 1, expected_sample_rate_), _submodels(std::move(submodels)) {
  if (_submodels.empty()) throw std::runtime_error("ContainerModel: no submodels provided");
  for (size_t i = 0; i + 1 < _submodels.size(); ++i) {
    if (!(_submodels[i].max_value < _submodels[i + 1].max_value)) {
      throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
    }
  }
  if (!(_submodels.back().max_value >= 1.0)) {
    throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");
  }
  for (const Submodel& sub : _submodels) {
    const double rate = sub.model->GetExpectedSampleRate();
    if (expected_sample_rate != -1.0 && rate != -1.0 && rate != expected_sample_rate) {
      throw std::runtime_error("ContainerModel: submodel sample rate mismatch (expected " +
                               format_rate(expected_sample_rate) + ", got " + format_rate(rate) + ")");
    }
  }
  // The container passes its caller's one input and one output pointer on
  // unchanged; a sub-model with more channels would read or write past them.
  for (size_t i = 0; i < _submodels.size(); ++i) {
    const DSP& model = *_submodels[i].model;
    if (model.in_channels != 1 || model.out_channels != 1) {
      throw std::runtime_error("ContainerModel: submodel " + std::to_string(i) + " has " +
                               std::to_string(model.in_channels) + " input and " + std::to_string(model.out_channels) +
                               " output channels, expected 1 and 1");
    }
  }
  _active_index.store(_submodels.size() - 1);
}

ContainerModel::~ContainerModel() {
  for (Submodel& sub : _submodels) sub.model.reset();
}

uint64_t ContainerModel::_enter() {
  // Announce the sub-model, then make sure it is still the active one: a
  // control thread that read the announcement before it was made has already
  // published another index, which the second read then sees (all four
  // accesses are sequentially consistent). So the control thread never
  // resets a sub-model that a block is inside or about to enter.
  uint64_t index = _active_index.load();
  for (;;) {
    _running.store(index);
    const uint64_t now = _active_index.load();
    if (now == index) return index;
    index = now;
  }
}

void ContainerModel::_leave() { _running.store(kNotRunning); }

void ContainerModel::_wait_until_left(uint64_t index) {
  if (_running.load() != index) return;
  const auto deadline = std::chrono::steady_clock::now() + kLeaveTimeout;
  while (_running.load() == index) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("ContainerModel: submodel " + std::to_string(index) +
                               " is still running on the audio thread; the size was not changed");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void ContainerModel::prewarm() {
  const uint64_t index = _enter();
  _submodels[index].model->prewarm();
  _leave();
}

void ContainerModel::process(const float* const* input, float* const* output, int num_frames) {
  const uint64_t index = _enter();
  _submodels[index].model->process(input, output, num_frames);
  _leave();
}

int64_t ContainerModel::GetWorkPerFrame() {
  int64_t work = 0;
  for (const Submodel& sub : _submodels) work = std::max(work, sub.model->GetWorkPerFrame());
  return work;
}

int ContainerModel::GetPrewarmSamples() { return _submodels[active_index()].model->GetPrewarmSamples(); }

void ContainerModel::Reset(double sample_rate, int max_buffer_size_) {
  std::lock_guard<std::mutex> lock(_mutex);
  SetMaxBufferSize(max_buffer_size_);
  reset_sample_rate = sample_rate;
  // Already sized for this block: its own Reset allocates nothing more.
  _submodels[active_index()].model->Reset(sample_rate, max_buffer_size_);
}

void ContainerModel::RestartNonFiniteState() {
  const uint64_t index = _enter();
  _submodels[index].model->RestartNonFiniteState();
  _leave();
}

void ContainerModel::SetMaxBufferSize(int max_buffer_size_) {
  check_max_buffer_size(max_buffer_size_);
  StagedBufferSize staged = _stage_buffer_size(max_buffer_size_);
  common::resize_all_or_restore(_submodels.size(), max_buffer_size_, max_buffer_size,
                                [&](size_t i, int size) { _submodels[i].model->SetMaxBufferSize(size); });
  _commit_buffer_size(staged);
}

void ContainerModel::SetPrewarmOnReset(bool value) {
  DSP::SetPrewarmOnReset(value);
  for (Submodel& sub : _submodels) sub.model->SetPrewarmOnReset(value);
}

void ContainerModel::SetSlimmableSize(double size) {
  size_t target = _submodels.size() - 1;
  for (size_t i = 0; i < _submodels.size(); ++i) {
    if (_submodels[i].max_value > size) {
      target = i;
      break;
    }
  }
  if (target == active_index()) return;

  std::lock_guard<std::mutex> lock(_mutex);
  if (target == active_index()) return;
  // The target may be the sub-model that was active a moment ago, with the
  // audio thread's last block still inside it.
  _wait_until_left(target);
  const double rate = reset_sample_rate.has_value() ? *reset_sample_rate : expected_sample_rate;
  _submodels[target].model->Reset(rate, max_buffer_size);
  _active_index.store(target);
}

}  // namespace vek::container
