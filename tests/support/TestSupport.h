// Helpers shared by the test executables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vektest {

// Counts the calling thread's allocations and frees at the C allocator (see
// support/AllocationCounter.h, which also offers a scope).
void StartCountingAllocations();
size_t StopCountingAllocations();  // allocations plus frees on this thread since Start

// A directory under the system temp folder that lives for the test run.
std::filesystem::path TempDir();
std::filesystem::path WriteFile(const std::string& name, const std::string& content);
std::filesystem::path WriteJson(const std::string& name, const nlohmann::json& doc);
std::string ReadFile(const std::filesystem::path& path);
nlohmann::json ReadJson(const std::filesystem::path& path);

// Path of a file in the source tree.
std::filesystem::path SourcePath(const std::string& relative);

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};
// Runs a program with the given arguments, feeding `input` on standard input;
// a program without a slash in its name is looked for on PATH.
ProcessResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& input);
// Runs vek_engine (under the emulator, when there is one).
ProcessResult RunEngine(const std::vector<std::string>& args, const std::string& input);

// The command and arguments of the emulator that runs this build's programs,
// empty when they run natively: VEK_TEST_EMULATOR from the environment (words
// separated by spaces; the emulated runs of a portable build set it), else the
// build's CMAKE_CROSSCOMPILING_EMULATOR. A test that starts one of the build's
// programs starts it under the same emulator, as EngineCommand does.
const std::vector<std::string>& Emulator();
// The emulator's words followed by the path of vek_engine.
std::vector<std::string> EngineCommand();
// The factor by which a test scales a bound on elapsed time: 1 natively, more
// under an emulator, which runs the same code many times slower.
double TimeScale();

std::string FloatsToBytes(const std::vector<float>& samples);
std::vector<float> BytesToFloats(const std::string& bytes);

// Deterministic pseudo-random floats in [lo, hi).
class Random {
public:
  explicit Random(uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  float Uniform(float lo, float hi);
  std::vector<float> Vector(size_t n, float lo, float hi);

private:
  uint64_t state_;
};

// Largest absolute difference; sizes must match.
double MaxAbsDiff(const std::vector<float>& a, const std::vector<float>& b);
double MaxAbsDiff(const std::vector<float>& a, const std::vector<double>& b);

// Bit for bit, so that NaNs in the same places count as equal.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b);
// Ulps between two floats of the same sign (0 for equal values, NaN pairs included).
int64_t UlpDistance(float a, float b);

}  // namespace vektest
