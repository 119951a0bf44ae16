// Every input the fuzzers found must now end in a clean refusal or a normal
// run, through the same entry code the fuzz targets use; the hand-made seeds
// are valid models and must load and run.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "fuzz/FuzzEntries.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

enum class Entry { Loader, Core };

struct Case {
  Entry entry;
  fs::path path;
  bool mustRun;  // a seed: a valid model
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.path.string(); }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](const std::string& dir, Entry entry, bool mustRun) {
    const fs::path root = vektest::SourcePath(dir);
    if (!fs::is_directory(root)) return;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.is_regular_file() && e.path().extension() != ".py" && e.path().filename() != "README.md") {
        files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) cases.push_back({entry, f, mustRun});
  };
  add("fuzz/regressions/loader", Entry::Loader, false);
  add("fuzz/regressions/core", Entry::Core, false);
  add("fuzz/seeds", Entry::Loader, true);
  add("fuzz/seeds", Entry::Core, true);
  return cases;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name = (info.param.entry == Entry::Loader ? "loader_" : "core_") + info.param.path.parent_path().filename().string() +
                     "_" + info.param.path.filename().string();
  std::replace_if(name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
  return name;
}

class FuzzInput : public testing::TestWithParam<Case> {};

TEST_P(FuzzInput, EndsInRefusalOrNormalRun) {
#if !defined(__SANITIZE_ADDRESS__)
  // A size that reaches an allocation unchecked then fails as std::bad_alloc,
  // which the entry code reports, instead of taking the machine's memory.
  const rlimit limit{rlim_t(2) << 30, rlim_t(2) << 30};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
#endif
  const Case& c = GetParam();
  const std::string bytes = vektest::ReadFile(c.path);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Any exception escaping here is a failure: the entry code lets through
  // only memory exhaustion, unchecked sizes and non-standard exceptions.
  vek_fuzz::Outcome outcome = vek_fuzz::Outcome::Refused;
  ASSERT_NO_THROW(outcome = c.entry == Entry::Loader ? vek_fuzz::RunLoaderAllExtensions(data, bytes.size())
                                                     : vek_fuzz::RunCore(data, bytes.size()));
  if (c.mustRun) {
    EXPECT_EQ(outcome, vek_fuzz::Outcome::Ran);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FuzzInput, testing::ValuesIn(Cases()), CaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzInput);

}  // namespace
