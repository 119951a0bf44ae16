// The real vek_engine binary: command line, start lines, failure lines and
// the raw sample stream.
#include <gtest/gtest.h>

#include "frontend/NeuralModelLoader.h"
#include "support/TestSupport.h"

using vektest::RunEngine;

namespace {

const std::string kModel = vektest::SourcePath("tests/internal/wavenet/fixtures/one_array.vek").string();

// The whole of stderr for a successful start. Tests compare it with equality, so one extra line
// from the engine fails them. `sr` is text because the printed form is what gets compared.
std::string StartLines(const std::string& path, int block, int isStatic = 0, const char* sr = "44100") {
  return "VEK engine: loaded " + path + " (static=" + std::to_string(isStatic) + ", sr=" + sr +
         ")\nVEK engine: block_size=" + std::to_string(block) + ", ready\n";
}

// The same model in this process, processing exactly what the engine would.
std::vector<float> InProcess(const std::vector<float>& input, int block) {
  Ravlin::NeuralModelLoader loader;
  loader.maxAudioBufferSize = block;
  std::unique_ptr<Ravlin::NeuralModel> model(loader.CreateFromFile(kModel, true));
  std::vector<float> out;
  std::vector<float> in(block), buf(block);
  // One model carries its history across all blocks. With 193 samples and a block of 64 the loop
  // runs four times; the last pass copies n = 1 sample, processes a full 64 and keeps one output.
  for (size_t pos = 0; pos < input.size(); pos += block) {
    // Clears the previous block; otherwise a short last block would be padded with old input
    // instead of silence.
    std::fill(in.begin(), in.end(), 0.0f);
    const size_t n = std::min<size_t>(block, input.size() - pos);
    std::copy(input.begin() + pos, input.begin() + pos + n, in.begin());
    model->Process(in.data(), buf.data(), block);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

TEST(Engine, UsageWithoutArguments) {
  const auto r = RunEngine({}, "ignored");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Usage: vek_engine <model.json>\n");
  EXPECT_EQ(r.out, "");
}

TEST(Engine, BlockSizeArgument) {
  // Text that gives zero, a negative number or no number selects 256; a leading blank or plus sign
  // and trailing letters are tolerated. 4294967360 is 2^32 + 64 and must act as 64, while 2^32
  // must act as 0 and so give 256.
  const std::pair<const char*, int> cases[] = {{"0", 256},     {"-64", 256},  {"abc", 256},      {"", 256},
                                               {"64", 64},     {" 64", 64},   {"+64", 64},       {"64abc", 64},
                                               {"4294967360", 64}, {"4294967296", 256}, {"7", 7}};
  for (auto [arg, block] : cases) {
    const auto r = RunEngine({kModel, arg, "ignored extra"}, "");
    EXPECT_EQ(r.exitCode, 0) << arg;
    EXPECT_EQ(r.err, StartLines(kModel, block)) << "argument '" << arg << "'";
  }
  EXPECT_EQ(RunEngine({kModel}, "").err, StartLines(kModel, 256));
}

TEST(Engine, FailureLines) {
  const std::string missing = (vektest::TempDir() / "missing.vek").string();
  auto r = RunEngine({missing}, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "FAILED to load model: " + missing + "\n");
  EXPECT_EQ(r.out, "");

  // The bytes are those of the good model, so only the extension can cause this failure.
  const auto unknownExt = vektest::WriteFile("model.txt", vektest::ReadFile(kModel)).string();
  r = RunEngine({unknownExt}, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "FAILED to load model: " + unknownExt + "\n");
}

TEST(Engine, LoadErrorsAreOneLineAndExitOne) {
  auto doc = vektest::ReadJson(kModel);
  doc["weights"] = nlohmann::json::array({1.0, 2.0});
  const std::string cases[] = {
      vektest::WriteFile("broken.vek", "{\"version\": ").string(),
      vektest::WriteJson("short.vek", doc).string(),
      vektest::WriteJson("noversion.vek", nlohmann::json{{"architecture", "WaveNet"}}).string(),
  };
  for (const auto& path : cases) {
    // Two real samples are supplied, so the empty output below shows that none were processed
    // after the failed load.
    const auto r = RunEngine({path}, vektest::FloatsToBytes({1.0f, 2.0f}));
    EXPECT_EQ(r.exitCode, 1) << path;
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 is a starts-with test. The reason after the colon is
    // left open, but the next check keeps it on a single line.
    EXPECT_EQ(r.err.rfind("FAILED to load model: " + path + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("VEK engine:"), std::string::npos);
  }
}

TEST(Engine, ShortInputs) {
  // Zero to three bytes never complete a 4-byte float, so no block runs and the exit is still a
  // success.
  for (const char* input : {"", "a", "ab", "abc"}) {
    const auto r = RunEngine({kModel, "64"}, input);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "") << input;
    EXPECT_EQ(r.err, StartLines(kModel, 64));
  }
}

TEST(Engine, WholeBlocksAndAPartialTail) {
  vektest::Random rng(7);
  const int block = 64;
  const auto samples = rng.Vector(3 * block, -0.8f, 0.8f);
  // Exactly k blocks.
  auto r = RunEngine({kModel, "64"}, vektest::FloatsToBytes(samples));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(vektest::BytesToFloats(r.out), InProcess(samples, block));

  // k blocks plus 6 bytes: one more (zero-padded) block, 4 more bytes out.
  std::string bytes = vektest::FloatsToBytes(samples);
  const float tail = 0.37f;
  // The input is now 768 + 6 = 774 bytes. "xy" is half a float and is dropped, which leaves 193
  // samples and 772 bytes out.
  bytes += std::string(reinterpret_cast<const char*>(&tail), 4) + "xy";
  r = RunEngine({kModel, "64"}, bytes);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.out.size(), samples.size() * 4 + 4);
  auto withTail = samples;
  withTail.push_back(tail);
  EXPECT_EQ(vektest::BytesToFloats(r.out), InProcess(withTail, block));
}

TEST(Engine, BlockSizeDoesNotChangeTheStream) {
  vektest::Random rng(11);
  const auto samples = rng.Vector(1000, -0.8f, 0.8f);
  // Block size 1 never needs padding, which makes it the reference. None of the sizes below
  // divides 1000 (7 leaves 6, 64 leaves 40, 4096 exceeds it), so each run also ends in a padded
  // block.
  const auto reference = vektest::BytesToFloats(RunEngine({kModel, "1"}, vektest::FloatsToBytes(samples)).out);
  ASSERT_EQ(reference.size(), samples.size());
  for (const char* block : {"7", "64", "65", "256", "4096"}) {
    const auto out = vektest::BytesToFloats(RunEngine({kModel, block}, vektest::FloatsToBytes(samples)).out);
    EXPECT_LT(vektest::MaxAbsDiff(out, reference), 4e-6) << block;
  }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Engine, BuffersTooLargeForMemoryAreAClearError) {
  // 2^30 frames need 8 GiB of buffers: far beyond a 1 GiB address-space limit.
  std::vector<std::string> args = {"-c", "ulimit -v 1048576; exec \"$0\" \"$@\""};
  // After `sh -c script`, the first word becomes $0 and the rest "$@", so the engine command must
  // come before its arguments. `exec` replaces the shell, so the exit code and signal are the
  // engine's own.
  for (const auto& word : vektest::EngineCommand()) args.push_back(word);
  args.push_back(kModel);
  args.push_back("1073741824");
  const auto r = vektest::Run("/bin/sh", args, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "VEK engine: cannot allocate the audio buffers for block size 1073741824\n");
  EXPECT_EQ(r.out, "");
}
#endif

}  // namespace
