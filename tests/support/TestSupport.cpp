/*
 * Gives the tests their files, child processes, repeatable random input and float comparisons. Run
 * passes a child's standard streams through files in TempDir, and RunEngine builds on it by
 * putting the emulator's words, if there are any, before the engine path. The temp directory and
 * the emulator words are worked out on first use and then kept for the life of the process.
 */
#include "support/TestSupport.h"

#include "support/AllocationCounter.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// One snapshot per thread, so Start and Stop must be called on the same thread; a second Start
// replaces the first.
thread_local vektest::AllocationCounts t_countStart;
}  // namespace

namespace vektest {

void StartCountingAllocations() { t_countStart = ThreadAllocationCounts(); }

size_t StopCountingAllocations() {
  const AllocationCounts now = ThreadAllocationCounts();
  // Each counter is compared with its snapshot, so a buffer both allocated and freed in between
  // adds 2.
  return (now.allocations - t_countStart.allocations) + (now.frees - t_countStart.frees);
}

std::filesystem::path TempDir() {
  static const std::filesystem::path dir = [] {
    // mkdtemp replaces the X's in place, which is why the template is a writable string and is
    // read back afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vek-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

std::filesystem::path WriteFile(const std::string& name, const std::string& content) {
  const auto path = TempDir() / name;
  // The stream closes when the function returns, so the content is flushed before the caller uses
  // the path.
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

std::filesystem::path WriteJson(const std::string& name, const nlohmann::json& doc) {
  return WriteFile(name, doc.dump());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json ReadJson(const std::filesystem::path& path) { return nlohmann::json::parse(ReadFile(path)); }

std::filesystem::path SourcePath(const std::string& relative) { return std::filesystem::path(VEK_SOURCE_DIR) / relative; }

ProcessResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  static int counter = 0;
  // Process id plus counter keeps the files of successive runs, and of test processes, apart.
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
  const auto inPath = WriteFile("stdin-" + tag, input);
  const auto outPath = TempDir() / ("stdout-" + tag);
  const auto errPath = TempDir() / ("stderr-" + tag);

  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argvStore, which must not change or go away before execvp.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execvp returns only on failure, so exit code 127 can mean that the program never started.
    // _exit leaves the parent's exit handlers and copied stdio buffers alone.
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  std::filesystem::remove(inPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

ProcessResult RunEngine(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> command = EngineCommand();
  const std::string program = command.front();
  command.erase(command.begin());
  // With emulator words {emu, -x} and args {a}, emu is run with -x, the engine path and a.
  command.insert(command.end(), args.begin(), args.end());
  return Run(program, command, input);
}

const std::vector<std::string>& Emulator() {
  static const std::vector<std::string> words = [] {
    const char* env = std::getenv("VEK_TEST_EMULATOR");
    // A variable that is set but empty counts as unset and falls back to the build's value.
    std::istringstream in(env && *env ? env : VEK_TEST_EMULATOR);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    return w;
  }();
  return words;
}

std::vector<std::string> EngineCommand() {
  std::vector<std::string> command = Emulator();
  command.push_back(VEK_ENGINE_PATH);
  return command;
}

// qemu's user mode runs the suite some 40 to 60 times slower than the machine
// does natively, and a process's first loads slower still (all of their code
// is translated then).
double TimeScale() { return Emulator().empty() ? 1.0 : 50.0; }

std::string FloatsToBytes(const std::vector<float>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

std::vector<float> BytesToFloats(const std::string& bytes) {
  // The division rounds down, so trailing bytes that don't fill a float are dropped: 10 bytes give
  // 2 floats.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

float Random::Uniform(float lo, float hi) {
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  // The top 53 bits fit a double exactly, giving u in [0, 1); u = 0.25 over -1 to 1 yields -0.5.
  const double u = static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53);
  return static_cast<float>(lo + (hi - lo) * u);
}

std::vector<float> Random::Vector(size_t n, float lo, float hi) {
  std::vector<float> v(n);
  for (auto& x : v) x = Uniform(lo, hi);
  return v;
}

namespace {
template <typename B>
double MaxAbsDiffOf(const std::vector<float>& a, const std::vector<B>& b) {
  if (a.size() != b.size()) return INFINITY;
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    // A NaN would fail the comparison below and go unnoticed, so it is reported as an infinite
    // difference. Two infinities of the same sign end here too.
    if (std::isnan(d)) return INFINITY;
    if (d > m) m = d;
  }
  return m;
}
}  // namespace

double MaxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) { return MaxAbsDiffOf(a, b); }
double MaxAbsDiff(const std::vector<float>& a, const std::vector<double>& b) { return MaxAbsDiffOf(a, b); }

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

int64_t UlpDistance(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return 0;
  const auto ordered = [](float f) {
    const int64_t i = std::bit_cast<int32_t>(f);
    // Maps the sign-and-magnitude bits onto one increasing integer line, where neighbouring floats
    // differ by 1 and both zeros land on 0. 64 bits hold the difference even between large values
    // of opposite sign.
    return i < 0 ? -(i & 0x7fffffff) : i;
  };
  return std::llabs(ordered(a) - ordered(b));
}

}  // namespace vektest
