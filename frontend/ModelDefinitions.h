// Shapes of the engine's compile-time-sized models, and the tests the loader
// uses to pick one for a file.
#pragma once

#include <cstddef>
#include <list>
#include <vector>

#include <nlohmann/json.hpp>

namespace Ravlin {

class InternalModel;

// Dilation lists of the compile-time-sized WaveNet layouts.
extern std::vector<int> stdDilations;    // 1 .. 512
extern std::vector<int> liteDilations;   // 1 .. 64
extern std::vector<int> liteDilations2;  // 128, 256, 512, 1 .. 512

// A registered compile-time-sized WaveNet shape (channels, head size).
// Definitions live until the process ends and are never deleted.
class InternalWaveNetDefinitionBase {
public:
  virtual InternalModel* CreateModel() = 0;  // new empty model, owned by the caller
  virtual size_t GetNumChannels() = 0;
  virtual size_t GetHeadSize() = 0;
};

// A registered compile-time-sized LSTM shape (layers, hidden size).
class InternalLSTMDefinitionBase {
public:
  virtual InternalModel* CreateModel() = 0;  // new empty model, owned by the caller
  virtual size_t GetNumLayers() = 0;
  virtual size_t GetHiddenSize() = 0;
};

extern std::list<InternalWaveNetDefinitionBase*> internalWavenetModelDefs;
extern std::list<InternalLSTMDefinitionBase*> internalLSTMModelDefs;
extern bool modelDefsAreLoaded;

// Fills both definition lists exactly once per process; safe to call from
// several threads at once (each returns with the lists complete).
void FillModelDefinitions();

// Appended by the WaveNet and LSTM families, in their registration order.
void AppendInternalWaveNetDefinitions(std::list<InternalWaveNetDefinitionBase*>& defs);
void AppendInternalLSTMDefinitions(std::list<InternalLSTMDefinitionBase*>& defs);

// True when `value` has as many entries as `expected` and each equals it by
// the JSON library's numeric equality.
bool CheckDilations(const nlohmann::json& value, std::vector<int>& expected);

// The compile-time-sized WaveNet for a core-format "config", or null.
InternalWaveNetDefinitionBase* FindInternalWaveNetDefinition(const nlohmann::json& config);

InternalLSTMDefinitionBase* FindInternalLSTMDefinition(size_t numLayers, size_t hiddenSize);

}  // namespace Ravlin
