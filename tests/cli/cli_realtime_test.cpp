// Whole runs of tovraktool-cli flash against tovrak-bridge-sim, in real time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/cli/cli_test_images.h"
#include "tests/support/support.h"

namespace {

using tovrak_test::CliBinary;
using tovrak_test::RunProgram;
using tovrak_test::SimProcess;

class CliRealtimeTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
};

// The closing frame and the last AT, after every page frame.
void ExpectClosedAt(const std::vector<std::string>& transcript, const std::string& frame) {
  ASSERT_GE(transcript.size(), 2u);
  EXPECT_EQ(transcript[transcript.size() - 2], frame);
  EXPECT_EQ(transcript.back(), "AT AT");
}

// flash checks what it wrote unless told not to; --verify is still taken. The check
// reads back every page of the image in the job's own session, before the closing frame.
TEST_F(CliRealtimeTest, CompleteFlashPrintsTheFinalLogText) {
  const auto image = clitest::DataImage(300, 136);
  struct Case {
    std::vector<std::string> options;
    std::string text;
    std::size_t reads;
    std::string state;
  };
  const std::string checked = "written and checked: all 301 pages match the image";
  const Case cases[] = {
      // Every run reads the 9 pages that show the erase done; the check reads the image.
      {{}, clitest::CheckedText(301), 9 + 301, checked},
      {{"--verify"}, clitest::CheckedText(301), 9 + 301, checked},
      {{"--no-verify"}, clitest::kCompleteText, 9, "written (301 pages), not checked (--no-verify)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options.front());
    tovrak_test::TempDir sim_dir;
    auto sim = SimProcess::Start(sim_dir.Path());
    ASSERT_TRUE(sim);
    std::vector<std::string> args = {"flash", "--quiet", "--port", sim->PortPath()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(WriteImage(image));
    const auto run = RunProgram(CliBinary(), args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.text + "\n");
    // --quiet: no progress; the state line still comes.
    EXPECT_EQ(run.err, "tovraktool-cli: " + c.state + "\n");
    sim->Stop();
    EXPECT_TRUE(sim->Flash() == clitest::AsFlash(image));
    const auto transcript = sim->Transcript();
    EXPECT_EQ(std::size_t(std::count_if(transcript.begin(), transcript.end(),
                                        [](const std::string& line) {
                                          return line.starts_with("FRAME 03 ");
                                        })),
              c.reads);
    ExpectClosedAt(transcript, "FRAME 99 1 45 0");
  }
}

// Pages the bridge stores wrongly while it answers "pass": only the check tells, with
// the pages named and exit status 6; after the power-down request a verdict that cannot
// be read as success ends stdout, and the state line asks for the image again.
TEST_F(CliRealtimeTest, PagesReadBackWrongEndWithAVerdictAndStatus6) {
  struct Case {
    const char* what;
    std::vector<std::string> sim_args;
    std::string listed;
    std::string verdict;
    std::string state;
  };
  const Case cases[] = {
      {"one page", {"--corrupt", "0:7"}, "mismatch: sector 0, page 7\n1 page differs\n",
       "The flash does NOT hold the image: 1 page differs (sector 0, page 7).\n",
       "written, but 1 of 10 pages read back differs (sector 0, page 7); flash the image again"},
      {"two pages", {"--corrupt", "0:3", "--corrupt", "0:8"},
       "mismatch: sector 0, page 3\nmismatch: sector 0, page 8\n2 pages differ\n",
       "The flash does NOT hold the image: 2 pages differ (first sector 0, page 3).\n",
       "written, but 2 of 10 pages read back differ (sector 0, page 3; sector 0, page 8); flash "
       "the image again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tovrak_test::TempDir sim_dir;
    auto sim = SimProcess::Start(sim_dir.Path(), c.sim_args);
    ASSERT_TRUE(sim);
    const auto run = RunProgram(CliBinary(), {"flash", "--quiet", "--port", sim->PortPath(),
                                              WriteImage(clitest::DataImage(10))});
    EXPECT_EQ(run.exit_status, 6);
    EXPECT_EQ(run.out, "100.00% complete\n10 of 10 pages checked\n" + c.listed +
                           "Pls power-down the gadget for the next step.\n" + c.verdict +
                           "Power the kit down and up, then flash it again.\n");
    EXPECT_EQ(run.err, "tovraktool-cli: " + c.state + "\n");
  }
}

// Blank pages are never sent: the progress names the pages it programs, and the state
// line of a run without the check says the same count.
TEST_F(CliRealtimeTest, TheStateLineCountsThePagesTheProgressNames) {
  std::vector<std::uint8_t> image = clitest::DataImage(10);
  std::fill_n(image.begin() + 4 * 256, 2 * 256, 0xFF);
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto run = RunProgram(CliBinary(), {"flash", "--no-verify", "--port", sim->PortPath(),
                                            WriteImage(image)});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.err.find("\nprogramming 8 pages\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("\ntovraktool-cli: written (8 pages), not checked (--no-verify)\n"))
      << run.err;
}

// --any-image writes a file that is no raw programming data as it stands.
TEST_F(CliRealtimeTest, AnyImageWritesATextFile) {
  const std::string text = "# Notes\nThis is not a configuration image.\n";
  const std::vector<std::uint8_t> image(text.begin(), text.end());
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto run = RunProgram(CliBinary(), {"flash", "--quiet", "--any-image", "--port",
                                            sim->PortPath(), WriteImage(image, "notes.txt")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, clitest::CheckedText(1) + "\n");
  sim->Stop();
  EXPECT_TRUE(sim->Flash() == clitest::AsFlash(image));
}

// Neither stdout nor stderr a terminal (a log file, CI): progress goes to stderr as
// plain lines, a line per phase and one every 5 % of a page loop, nothing redrawn.
TEST_F(CliRealtimeTest, ProgressOffATerminalIsPlainLinesOnStderr) {
  const auto image = clitest::DataImage(300, 136);
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto run = RunProgram(CliBinary(), {"flash", "--verify", "--port", sim->PortPath(),
                                            WriteImage(image)});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err.find_first_of("\r\x1b"), std::string::npos) << "nothing redrawn";
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.back(), '\n');

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < run.err.size();) {
    const std::size_t end = run.err.find('\n', at);
    lines.push_back(run.err.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "erasing: the bridge erases the flash, waiting 10 s");
  EXPECT_EQ(lines[1], "programming 301 pages");
  // Every 5 % once, in order, in each page loop; the verify's loop reaches 100 %.
  for (const char* phase : {"programming", "verifying"}) {
    std::vector<int> percents;
    for (const std::string& line : lines) {
      int percent = -1;
      if (line.rfind(std::string(phase) + " ", 0) == 0 && line.find('%') != std::string::npos &&
          std::sscanf(line.c_str() + std::strlen(phase), " %d%%", &percent) == 1)
        percents.push_back(percent);
    }
    ASSERT_FALSE(percents.empty()) << phase << "\n" << run.err;
    for (std::size_t i = 0; i < percents.size(); ++i)
      EXPECT_EQ(percents[i], int(i + 1) * 5) << phase << "\n" << run.err;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "verifying 100% (301 of 301 pages)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "verifying 301 pages"), lines.end());
  EXPECT_EQ(run.out.back(), '\n');
}

// A refused page at the default pace brings the hint at strict timing on stderr; at the
// strict pace, asked for by the option or by the window's setting, it does not.
TEST_F(CliRealtimeTest, RefusedPageEndsWithStatus4) {
  const std::string hint = "tovraktool-cli: strict timing may help this bridge";
  ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);  // no settings of the user's
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* settings;  // the current folder's tovraktool.ini, or none
    bool hint;
  } cases[] = {
      {"default pace", {}, nullptr, true},
      {"--strict-timing", {"--strict-timing"}, nullptr, false},
      {"the window's setting", {}, "COM1\r\nstrict-timing\r\n", false},
  };
  // At the default pace the estimate covers the writing of 9 pages and the check of all 10.
  const std::string default_pace_out = "Flashing  10.00% complete\n   0.4 seconds remaining"
                                       "\n\nFlash error at sector 0, page 2\n"
                                       "Pls power-down everything and try again.\n"
                                       "If problem persists, pls read Section 6 of ConstructionGuide.pdf\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovrak_test::TempDir run_dir;
    if (c.settings) std::ofstream(run_dir / "tovraktool.ini", std::ios::binary) << c.settings;
    auto sim = SimProcess::Start(run_dir.Path(), {"--refuse", "0:2"});
    ASSERT_TRUE(sim);
    std::vector<std::string> args{"flash", "--port", sim->PortPath()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(WriteImage(clitest::DataImage(10)));
    const auto run = RunProgram(CliBinary(), args, run_dir.Path());
    EXPECT_EQ(run.exit_status, 4);
    EXPECT_TRUE(run.out.ends_with("\n\nFlash error at sector 0, page 2\n"
                                  "Pls power-down everything and try again.\n"
                                  "If problem persists, pls read Section 6 of ConstructionGuide.pdf\n"))
        << run.out;
    if (c.options.empty() && !c.settings) {
      EXPECT_EQ(run.out, default_pace_out);
    }
    EXPECT_EQ(run.err.find(hint) != std::string::npos, c.hint) << run.err;
    sim->Stop();
    ExpectClosedAt(sim->Transcript(), "FRAME 99 0 2 0");
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

// A second Ctrl-C quits at once, without the closing sequence: stderr names reset.
TEST_F(CliRealtimeTest, SecondSigintQuitsAtOnceAndNamesReset) {
  auto sim = SimProcess::Start(m_dir.Path(), {"--baud-timing"});
  ASSERT_TRUE(sim);
  auto cli = tovrak_test::ProgramProcess::Start(
      CliBinary(), {"flash", "--port", sim->PortPath(), WriteImage(clitest::DataImage(400))});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 02 0 20 0", std::chrono::seconds(60)));
  ASSERT_TRUE(cli->Signal(SIGINT));
  // Two signals pending at once would be one; the first is taken long before this, and
  // the closing sequence it starts takes 400 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(cli->Signal(SIGINT));
  const auto run = cli->Wait(std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, 128 + SIGINT);
  EXPECT_NE(run.err.find("tovraktool-cli reset --port " + sim->PortPath()), std::string::npos)
      << run.err;
}

TEST_F(CliRealtimeTest, SigintInThePageLoopTakesTheBridgeOutOfFlashMode) {
  auto sim = SimProcess::Start(m_dir.Path(), {"--baud-timing"});
  ASSERT_TRUE(sim);
  auto cli = tovrak_test::ProgramProcess::Start(
      CliBinary(), {"flash", "--port", sim->PortPath(), WriteImage(clitest::DataImage(400))});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 02 0 20 0", std::chrono::seconds(60)));
  ASSERT_TRUE(cli->Signal(SIGINT));
  const auto run = cli->Wait(std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, 5);
  EXPECT_EQ(run.out.rfind("Flashing ", 0), 0u) << run.out;
  sim->Stop();
  const auto transcript = sim->Transcript();
  // The closing frame names the page after the last one sent.
  std::string last_page;
  for (const auto& line : transcript) {
    if (line.rfind("FRAME 02 ", 0) == 0) last_page = line;
  }
  ASSERT_FALSE(last_page.empty());
  int sector = -1, page = -1;
  ASSERT_EQ(std::sscanf(last_page.c_str(), "FRAME 02 %d %d", &sector, &page), 2);
  EXPECT_LT(page, 255);
  ExpectClosedAt(transcript, "FRAME 99 " + std::to_string(sector) + " " +
                                 std::to_string(page + 1) + " 0");
}

// The terminal of RunOnTerminal: what it says it is (TERM), and whether stderr goes
// there too (else to /dev/null).
struct TerminalKind {
  const char* term = "xterm-256color";
  bool with_stderr = false;
};

// Runs tovraktool-cli with its stdout on a pseudo-terminal and returns all it drew
// there, with the exit status.
std::pair<std::string, int> RunOnTerminal(const std::vector<std::string>& args,
                                          TerminalKind kind = {}) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {"", -1};
  const std::string slave_path = ptsname(master);
  std::vector<std::string> argv_text = {tovrak_test::CliBinary().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The test's own TERM must not decide what the program draws.
  std::vector<std::string> env_text = {std::string("TERM=") + kind.term};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("TERM=", 0) != 0) env_text.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int slave = open(slave_path.c_str(), O_RDWR);
    const int null = open("/dev/null", O_RDWR);
    if (slave < 0 || null < 0) _exit(126);
    dup2(null, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(kind.with_stderr ? slave : null, STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::string drawn;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      drawn.append(buffer, std::size_t(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has gone and the terminal is closed
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return {drawn, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// On a terminal each progress text of the page loop is followed by a bar of 30 places
// that fills with the percent it shows; no other text gets one.
TEST_F(CliRealtimeTest, TerminalShowsABarAfterEachProgressText) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto [drawn, status] =
      RunOnTerminal({"flash", "--port", sim->PortPath(), WriteImage(clitest::DataImage(4))});
  EXPECT_EQ(status, 0);
  // 0, 25, 50 and 75 percent before the four pages: int(percent * 30 / 100) places.
  std::size_t bars = 0;
  for (int filled : {0, 7, 15, 22}) {
    const std::string bar = "  [" + std::string(std::size_t(filled), '#') +
                            std::string(std::size_t(30 - filled), '.') + "]";
    EXPECT_NE(drawn.find(" seconds remaining" + bar), std::string::npos) << bar << "\n" << drawn;
  }
  for (std::size_t at = drawn.find("  ["); at != std::string::npos; at = drawn.find("  [", at + 1))
    ++bars;
  EXPECT_EQ(bars, 4u) << drawn;
  EXPECT_NE(drawn.find("100.00% complete"), std::string::npos) << drawn;
}

// A terminal that cannot move its cursor (TERM=dumb) gets the plain lines of a log
// file, on stdout and stderr alike: no escape sequence, no bar, nothing redrawn.
TEST_F(CliRealtimeTest, DumbTerminalGetsPlainLines) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto [drawn, status] =
      RunOnTerminal({"flash", "--port", sim->PortPath(), WriteImage(clitest::DataImage(4))},
                    {.term = "dumb", .with_stderr = true});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(drawn.find('\x1b'), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("  ["), std::string::npos) << drawn;
  for (const char* line : {"erasing: the bridge erases the flash, waiting 10 s\r\n",
                           "programming 4 pages\r\n",
                           "programming  75% (3 of 4 pages), about 1 s left\r\n",
                           "verifying  75% (3 of 4 pages), about 1 s left\r\n",
                           "All 4 pages match\r\nPls power-down the gadget for the next step.\r\n"}) {
    EXPECT_NE(drawn.find(line), std::string::npos) << line << "\n" << drawn;
  }
}

// -v on a terminal: its lines would run into a text redrawn in place, so that nothing
// is redrawn, on stdout or stderr, with one port or several; the lines and the
// progress come as plain lines.
TEST_F(CliRealtimeTest, VerboseOnATerminalRedrawsNothing) {
  tovrak_test::TempDir other_dir;
  auto sim = SimProcess::Start(m_dir.Path());
  auto other = SimProcess::Start(other_dir.Path());
  ASSERT_TRUE(sim && other);
  const std::string image = WriteImage(clitest::DataImage(4));
  const auto [drawn, status] =
      RunOnTerminal({"-v", "verify", "--port", sim->PortPath(), image}, {.with_stderr = true});
  EXPECT_EQ(status, 6);
  EXPECT_EQ(drawn.find('\x1b'), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("  ["), std::string::npos) << drawn;
  for (const char* line : {" > AT+FLASH=t\r\n", "verifying  75% (3 of 4 pages), about 1 s left\r\n",
                           " > frame 03 00 03 00 read, sector 0 page 3\r\n"}) {
    EXPECT_NE(drawn.find(line), std::string::npos) << line << "\n" << drawn;
  }
  const auto [several, several_status] = RunOnTerminal(
      {"-v", "verify", "--port", sim->PortPath(), "--port", other->PortPath(), image},
      {.with_stderr = true});
  EXPECT_EQ(several_status, 8);
  EXPECT_EQ(several.find('\x1b'), std::string::npos) << several;
  EXPECT_NE(several.find(other->PortPath() + ":   "), std::string::npos) << several;
}

class RealImageTest : public CliRealtimeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealImageTest, SimulatedFlashHoldsTheImage) {
  const auto image = tovrak_test::RealFixture(GetParam());
  if (!image) GTEST_SKIP() << "real image " << GetParam() << " is missing";
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto run = RunProgram(CliBinary(), {"flash", "--port", sim->PortPath(), image->string()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const auto pages = int((std::filesystem::file_size(*image) + 255) / 256);
  EXPECT_EQ(run.out, clitest::CheckedText(pages) + "\n");
  sim->Stop();
  EXPECT_TRUE(sim->Flash() == clitest::AsFlash(tovrak_test::ReadFileBytes(*image)));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealImageTest,
                         ::testing::Values("cyclone3-b.rpd", "cyclone3-b-padded.rpd"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
