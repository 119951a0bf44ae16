// Shared helpers of the engine-own LSTM tests: fixtures, the test input and
// loading.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frontend/NeuralModel.h"
#include "frontend/NeuralModelLoader.h"
#include "support/Streaming.h"
#include "support/TestSupport.h"

namespace lstmtest {

using json = nlohmann::json;

inline std::filesystem::path Fixture(const std::string& name) {
  return vektest::SourcePath("tests/internal/lstm/fixtures/" + name);
}

inline json FixtureJson(const std::string& name) { return vektest::ReadJson(Fixture(name)); }

// The input every fixture's expected output was computed on.
inline std::vector<float> TestInput(size_t n) { return vektest::Random(2024).Vector(n, -1.0f, 1.0f); }

// PyTorch's output for a fixture, from "<stem>.expected.json".
inline std::vector<float> ExpectedOutput(const std::string& name) {
  const std::string stem = name.substr(0, name.rfind('.'));
  return FixtureJson(stem + ".expected.json").at("output").get<std::vector<float>>();
}

using vektest::Stream;

inline std::unique_ptr<Ravlin::NeuralModel> Load(const json& doc, const std::string& extension,
                                                 Ravlin::NeuralModelLoader& loader, bool prewarm = false) {
  return std::unique_ptr<Ravlin::NeuralModel>(loader.CreateFromJson(doc, extension, prewarm));
}

}  // namespace lstmtest
