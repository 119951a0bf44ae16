// Builds the fuzzers' starting corpora from the project's own model files.
//
//   fuzz_seed_corpus <loader dir> <core dir> <file or folder>...
//
// Every model document found in a .vek, .json or .aidax file (the file
// itself, or an object nested in a test-case file) is written compact, with
// its fractional numbers rounded to three decimals so the fuzzers mutate
// short inputs. Core-format documents (with "architecture") go to both
// folders, Keras-style ones (with "layers") to the loader's only.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void RoundFractions(json& value) {
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isfinite(v) && std::fabs(v) < 1e6) value = std::round(v * 1000.0) / 1000.0;
  } else if (value.is_structured()) {
    for (auto& element : value) RoundFractions(element);
  }
}

struct Writer {
  fs::path loaderDir, coreDir;
  std::set<std::string> written;
  int count = 0;

  void Write(const fs::path& dir, const std::string& text) {
    const std::string name = std::to_string(std::hash<std::string>{}(text));
    std::ofstream(dir / name, std::ios::binary) << text;
  }

  void Collect(const json& value) {
    if (value.is_object()) {
      const bool core = value.contains("architecture");
      const bool keras = value.contains("layers");
      if (core || keras) {
        json copy = value;
        RoundFractions(copy);
        const std::string text = copy.dump();
        if (written.insert(text).second) {
          Write(loaderDir, text);
          if (core) Write(coreDir, text);
          ++count;
        }
      }
    }
    if (value.is_structured()) {
      for (const auto& element : value) Collect(element);
    }
  }

  void CollectFile(const fs::path& path) {
    const auto ext = path.extension();
    if (ext != ".vek" && ext != ".json" && ext != ".aidax") return;
    std::ifstream in(path, std::ios::binary);
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded()) {
      std::cerr << "fuzz_seed_corpus: skipping " << path << " (not JSON)\n";
      return;
    }
    Collect(doc);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("Usage: fuzz_seed_corpus <loader dir> <core dir> <file or folder>...\n", stderr);
    return 1;
  }
  Writer writer{argv[1], argv[2], {}, 0};
  fs::create_directories(writer.loaderDir);
  fs::create_directories(writer.coreDir);
  for (int i = 3; i < argc; ++i) {
    const fs::path root = argv[i];
    if (fs::is_directory(root)) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) writer.CollectFile(entry.path());
      }
    } else {
      writer.CollectFile(root);
    }
  }
  std::printf("fuzz_seed_corpus: %d model documents\n", writer.count);
  return writer.count > 0 ? 0 : 1;
}
