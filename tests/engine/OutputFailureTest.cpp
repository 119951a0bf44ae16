// vek_engine when its standard output cannot take the samples: a full device
// or a closed descriptor is an error (a message, exit status 1), a reader that
// went away ends the filter by SIGPIPE as it ends any Unix filter.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace {

enum class Sink { File, DevFull, Closed, PipeWithoutReader, PipeWithoutReaderSigpipeIgnored };

struct Outcome {
  int exitCode = -1;
  int signal = 0;
  std::string err;
};

// Runs the engine on `blocks` blocks of 64 samples with its standard output
// on the given sink.
Outcome RunWithSink(Sink sink, int blocks) {
  const std::string model = vektest::SourcePath("tests/internal/wavenet/fixtures/one_array.vek").string();
  const auto inPath = vektest::WriteFile("sink-in", vektest::FloatsToBytes(std::vector<float>(64 * blocks, 0.25f)));
  const auto outPath = vektest::TempDir() / "sink-out";
  const auto errPath = vektest::TempDir() / "sink-err";
  int pipeEnds[2] = {-1, -1};
  if (sink == Sink::PipeWithoutReader || sink == Sink::PipeWithoutReaderSigpipeIgnored) {
    if (pipe(pipeEnds) != 0) ADD_FAILURE() << "pipe failed";
    close(pipeEnds[0]);  // the reader is gone before the first write
  }
  std::vector<std::string> words = vektest::EngineCommand();  // under the emulator, when there is one
  words.push_back(model);
  words.push_back("64");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(err, 2);
    std::signal(SIGPIPE, sink == Sink::PipeWithoutReaderSigpipeIgnored ? SIG_IGN : SIG_DFL);
    switch (sink) {
      case Sink::File: {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) _exit(127);
        dup2(out, 1);
        break;
      }
      case Sink::DevFull: {
        const int out = open("/dev/full", O_WRONLY);
        if (out < 0) _exit(127);
        dup2(out, 1);
        break;
      }
      case Sink::Closed:
        close(1);
        break;
      case Sink::PipeWithoutReader:
      case Sink::PipeWithoutReaderSigpipeIgnored:
        dup2(pipeEnds[1], 1);
        break;
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.err = vektest::ReadFile(errPath);
  return r;
}

TEST(EngineOutput, AFailedWriteIsAnErrorAndAClosedPipeEndsByTheSignal) {
  const std::string message = "VEK engine: cannot write to standard output: ";
  struct Case {
    const char* name;
    Sink sink;
    int exitCode;
    int signal;
    const char* reason;  // after the message; empty when no message is expected
  };
  const Case cases[] = {
      {"regular file", Sink::File, 0, 0, ""},
      {"/dev/full", Sink::DevFull, 1, 0, "No space left on device"},
      {"closed", Sink::Closed, 1, 0, "Bad file descriptor"},
      {"pipe without reader", Sink::PipeWithoutReader, -1, SIGPIPE, ""},
      {"pipe without reader, SIGPIPE ignored", Sink::PipeWithoutReaderSigpipeIgnored, 1, 0, "Broken pipe"},
  };
  for (const Case& c : cases) {
    for (int blocks : {1, 5}) {
      const Outcome r = RunWithSink(c.sink, blocks);
      EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ", " << blocks << " blocks: " << r.err;
      EXPECT_EQ(r.signal, c.signal) << c.name;
      // The start lines come first in every case.
      EXPECT_NE(r.err.find("VEK engine: block_size=64, ready\n"), std::string::npos) << c.name << ": " << r.err;
      if (*c.reason) {
        EXPECT_NE(r.err.find(message + c.reason + "\n"), std::string::npos) << c.name << ": " << r.err;
        // One failure line: the engine stops at the first lost block.
        EXPECT_EQ(r.err.find(message), r.err.rfind(message)) << c.name;
      } else {
        EXPECT_EQ(r.err.find(message), std::string::npos) << c.name << ": " << r.err;
      }
    }
  }
}

}  // namespace
