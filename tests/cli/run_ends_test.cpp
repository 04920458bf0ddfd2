// How a command ends: the one JSON result line that closes every command, the trace
// file opened as a backup is, and a reader that takes no output, against
// tovrak-bridge-sim processes. None of these waits for an erase.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_test_images.h"
#include "tests/cli/workshop_support.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using tovrak_test::CliBinary;
using tovrak_test::ProgramProcess;
using tovrak_test::RunProgram;
using tovrak_test::SimProcess;

constexpr char kTraceHeader[] = "# tovraktool wire trace:";

class RunEndsTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
  // tovraktool-cli whose USB serial adapters are `adapters` (':' between them).
  static tovrak_test::RunResult RunWithAdapters(const std::string& adapters,
                                                const std::vector<std::string>& args) {
    ::setenv("TOVRAK_TEST_USB_ADAPTERS", adapters.c_str(), 1);
    const auto run = RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, args);
    ::unsetenv("TOVRAK_TEST_USB_ADAPTERS");
    return run;
  }
};

std::string FileText(const std::filesystem::path& path) {
  const auto bytes = tovrak_test::ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Every command run with --json ends with exactly one result line, its exit status,
// with nothing after it: also one that never started a run.
TEST_F(RunEndsTest, JsonEndsWithOneResultLine) {
  auto sims = clitest::StartSims(m_dir.Path(), 2, {{}, {"--silent"}});
  ASSERT_EQ(sims.size(), 2u);
  const std::string port = sims[0].PortPath();
  const std::string silent = sims[1].PortPath();
  const std::string missing = (m_dir / "no-such-port").string();
  const std::string image = WriteImage(clitest::DataImage(2));
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string adapters;
    int status;
    const char* run;
  } cases[] = {
      {"flash, port error", {"flash", "--json", "--port", missing, image}, "", 3, "flash"},
      {"read, port error", {"read", "--json", "--port", missing, (m_dir / "o.bin").string()}, "", 3,
       "read"},
      {"reset, port error", {"reset", "--json", "--port", missing}, "", 3, "reset"},
      {"bench, port error", {"bench", "dump-pages", "--json", "--port", missing}, "", 3,
       "bench dump-pages"},
      {"unknown option", {"flash", "--json", "--no-such-option", image}, "", 64, "flash"},
      {"missing argument", {"verify", "--json"}, "", 64, "verify"},
      {"port named twice", {"flash", "--json", "--port", port, "--port", port, image}, "", 64,
       "flash"},
      {"auto-all beside a port", {"verify", "--json", "--port", "auto-all", "--port", port, image},
       "", 64, "verify"},
      {"auto-all, no adapter", {"flash", "--json", "--port", "auto-all", image}, "", 3, "flash"},
      {"auto-all, no bridge", {"verify", "--json", "--port", "auto-all", image}, silent, 3, "verify"},
      {"auto, no adapter", {"verify", "--json", "--port", "auto", image}, "", 3, "verify"},
      {"trace refused", {"verify", "--json", "--trace", m_dir.Path().string(), "--port", port, image},
       "", 2, "verify"},
      // Refused before the probes: the adapter never hears a byte.
      {"auto-all, trace refused",
       {"flash", "--json", "--trace", (m_dir / "no-such-folder" / "wire").string(), "--port",
        "auto-all", image},
       port, 2, "flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = RunWithAdapters(c.adapters, c.args);
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    const auto lines = clitest::JsonLines(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(clitest::EventsOf(lines, "result").size(), 1u) << run.out;
    EXPECT_EQ(lines.back()["event"], "result") << run.out;
    EXPECT_EQ(lines.back()["status"], c.status) << run.out;
    EXPECT_EQ(lines.back()["run"], c.run) << run.out;
  }
  sims[0].Stop();
  EXPECT_TRUE(sims[0].Transcript().empty());
}

// A trace is written only where a backup would be: a new file or an earlier trace,
// never through a link, into a device, a FIFO (which is not waited for) or a folder,
// nor over a file of another kind; a refusal comes before any bridge hears a byte,
// with one port and with several.
TEST_F(RunEndsTest, TraceFileIsOpenedAsABackupIs) {
  auto sims = clitest::StartSims(m_dir.Path(), 2);
  ASSERT_EQ(sims.size(), 2u);
  const std::string image = WriteImage(clitest::DataImage(2));
  const auto target = m_dir / "notes.txt";
  const std::string notes = "the operator's notes\n";
  tovrak_test::WriteFileBytes(target, std::vector<std::uint8_t>(notes.begin(), notes.end()));
  enum class Kind { Symlink, Fifo, Folder, Device, OtherFile };
  const struct Case {
    const char* what;
    Kind kind;
  } cases[] = {{"symlink", Kind::Symlink}, {"FIFO", Kind::Fifo}, {"folder", Kind::Folder},
               {"device", Kind::Device}, {"file that is no trace", Kind::OtherFile}};
  for (const Case& c : cases) {
    for (const bool several : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (several ? ", several ports" : ", one port"));
      const auto folder = m_dir / (std::string(c.what) + (several ? "-several" : "-one"));
      std::filesystem::create_directories(folder);
      const std::string trace = (folder / "wire").string();
      const std::string made = several ? trace + ".1" : trace;
      switch (c.kind) {
        case Kind::Symlink: std::filesystem::create_symlink(target, made); break;
        case Kind::Fifo: ASSERT_EQ(mkfifo(made.c_str(), 0600), 0); break;
        case Kind::Folder: std::filesystem::create_directory(made); break;
        case Kind::Device: std::filesystem::create_symlink("/dev/null", made); break;
        case Kind::OtherFile: std::filesystem::copy_file(target, made); break;
      }
      std::vector<std::string> args = {"verify", "--trace", c.kind == Kind::Device ? "/dev/null" : trace};
      if (c.kind == Kind::Device && several) args.back() = trace;
      for (std::size_t i = 0; i < (several ? 2u : 1u); ++i)
        args.insert(args.end(), {"--port", sims[i].PortPath()});
      args.push_back(image);
      auto cli = ProgramProcess::Start(CliBinary(), args);
      ASSERT_TRUE(cli);
      const auto run = cli->Wait(10s);
      EXPECT_EQ(run.exit_status, 2) << run.err;
      EXPECT_LT(run.elapsed, 5s);
      EXPECT_NE(run.err.find("tovraktool-cli: "), std::string::npos);
      EXPECT_EQ(FileText(target), notes);
      if (c.kind == Kind::OtherFile) {
        EXPECT_EQ(FileText(made), notes);
      }
    }
  }
  for (auto& sim : sims) {
    sim.Stop();
    EXPECT_TRUE(sim.Transcript().empty());
  }
}

// An earlier trace is replaced, with one port and with several (whose files the
// command makes before the runs replace them).
TEST_F(RunEndsTest, AnEarlierTraceIsReplaced) {
  auto sims = clitest::StartSims(m_dir.Path(), 2);
  ASSERT_EQ(sims.size(), 2u);
  const std::string image = WriteImage(clitest::DataImage(2));
  const std::string trace = (m_dir / "wire").string();
  const std::string old_trace = std::string(kTraceHeader) + " an old one\n     1.000 # old line\n";
  for (const std::string& path : {trace, trace + ".1", trace + ".2"})
    tovrak_test::WriteFileBytes(path, std::vector<std::uint8_t>(old_trace.begin(), old_trace.end()));
  const auto one = RunProgram(CliBinary(), {"verify", "--trace", trace, "--port", sims[0].PortPath(), image});
  EXPECT_EQ(one.exit_status, 6) << one.err;  // the simulated flash is blank
  const auto several = RunProgram(CliBinary(), {"verify", "--trace", trace, "--port", sims[0].PortPath(),
                                                "--port", sims[1].PortPath(), image});
  EXPECT_EQ(several.exit_status, 8) << several.err;
  for (const std::string& path : {trace, trace + ".1", trace + ".2"}) {
    const std::string text = FileText(path);
    EXPECT_EQ(text.rfind(kTraceHeader, 0), 0u) << path;
    EXPECT_EQ(text.find("old"), std::string::npos) << path;
    EXPECT_NE(text.find(" W 4  41 54 0D 0A  |AT..|"), std::string::npos) << path;
  }
}

// A trace that cannot be written any more (here: the file size limit, as a full disk
// refuses) is said once, on stderr and as a note, and the run goes on to its end.
TEST_F(RunEndsTest, TraceWriteErrorIsSaidOnceAndTheRunGoesOn) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const std::string image = WriteImage(clitest::DataImage(4));
  const std::string trace = (m_dir / "wire.txt").string();
  // Only the command line gets the limit; a write past it fails with EFBIG.
  constexpr rlim_t kLimit = 1500;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = before;
  limit.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto cli = ProgramProcess::Start(
      CliBinary(), {"verify", "--json", "--trace", trace, "--port", sim->PortPath(), image});
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, previous);
  ASSERT_TRUE(cli);
  const auto run = cli->Wait(30s);
  EXPECT_EQ(run.exit_status, 6) << run.err;  // the whole check ran: the flash is blank
  const std::string said = "the trace file " + trace + " cannot be written any more: ";
  EXPECT_EQ(CountOf(run.err, said), 1u) << run.err;
  const auto lines = clitest::JsonLines(run.out);
  std::size_t notes = 0;
  for (const auto& note : clitest::EventsOf(lines, "note"))
    notes += note["text"].get<std::string>().find(said) != std::string::npos;
  EXPECT_EQ(notes, 1u) << run.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "result");
  EXPECT_EQ(lines.back()["pages"], 4);
  EXPECT_LE(std::filesystem::file_size(trace), kLimit);
}

// With stdout and stderr pipes that nobody reads, the run still takes the bridge out
// of flash mode: a SIGTERM during the run stops it (exit 5), and one after it ends the
// program while it waits for its reader.
TEST_F(RunEndsTest, FullPipesHoldUpNeitherTheRunNorSigterm) {
  const struct Case {
    const char* what;
    bool json;
    bool during_the_run;
  } cases[] = {{"text, after the run", false, false},
               {"json, after the run", true, false},
               {"text, during the run", false, true},
               {"json, during the run", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = m_dir.Path() / c.what;
    std::filesystem::create_directories(folder);
    auto sim = SimProcess::Start(folder, c.during_the_run ? std::vector<std::string>{"--baud-timing"}
                                                          : std::vector<std::string>{});
    ASSERT_TRUE(sim);
    std::vector<std::string> args = {"verify", "--port", sim->PortPath(),
                                     WriteImage(clitest::DataImage(300))};
    if (c.json) args.insert(args.begin() + 1, "--json");
    auto cli = ProgramProcess::Start(CliBinary(), args, {}, tovrak_test::Standard::FullPipes);
    ASSERT_TRUE(cli);
    const auto left_flash_mode = [&] {
      const auto lines = sim->Transcript();
      return lines.size() >= 2 && lines[lines.size() - 2].rfind("FRAME 99 ", 0) == 0 &&
             lines.back() == "AT AT";
    };
    if (c.during_the_run) {
      ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 03 0 20 0", 30s));
    } else {
      // The check reads every page and leaves flash mode: the closing frame, then "AT".
      // The run then waits for the answer to that "AT" and ends.
      ASSERT_TRUE(tovrak_test::WaitUntil(left_flash_mode, 30s));
      std::this_thread::sleep_for(2s);
    }
    ASSERT_TRUE(cli->Signal(SIGTERM));
    const auto run = cli->Wait(10s);
    if (c.during_the_run) {
      EXPECT_EQ(run.exit_status, 5);
      EXPECT_TRUE(left_flash_mode());
    } else {
      EXPECT_EQ(run.exit_status, 128 + SIGTERM);  // ended by the signal, not by the test's kill
    }
  }
}

}  // namespace
