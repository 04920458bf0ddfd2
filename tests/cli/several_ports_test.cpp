// flash on several simulated bridges at once, in real time (each run waits out the erase).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "tests/cli/cli_test_images.h"
#include "tests/cli/workshop_support.h"
#include "tests/support/support.h"

namespace {

using tovrak_test::CliBinary;
using tovrak_test::RunProgram;

class SeveralPortsTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
  static std::vector<std::string> FlashArgs(const std::vector<tovrak_test::SimProcess>& sims,
                                            std::vector<std::string> args,
                                            const std::string& image) {
    for (const auto& sim : sims) {
      args.push_back("--port");
      args.push_back(sim.PortPath());
    }
    args.push_back(image);
    return args;
  }
};

// The table's row of `port` after the port's column, spaces in front taken away; empty
// when there is none.
std::string RowOf(const std::string& table, const std::string& port) {
  const std::size_t at = table.find("\n" + port + " ");
  if (at == std::string::npos) return {};
  const std::size_t begin = table.find_first_not_of(' ', at + 1 + port.size());
  return table.substr(begin, table.find('\n', begin) - begin);
}

// Every bridge left in AT mode: the closing frame, then "AT", last.
void ExpectLeftInAtMode(const std::vector<std::string>& transcript) {
  ASSERT_GE(transcript.size(), 2u);
  EXPECT_EQ(transcript[transcript.size() - 2].rfind("FRAME 99 ", 0), 0u) << transcript.back();
  EXPECT_EQ(transcript.back(), "AT AT");
}

TEST_F(SeveralPortsTest, EveryBridgeWrittenAndVerifiedWithJsonEvents) {
  const auto image = clitest::DataImage(6, 100);
  auto sims = clitest::StartSims(m_dir.Path(), 3);
  ASSERT_EQ(sims.size(), 3u);
  // The check is the default.
  const auto run = RunProgram(CliBinary(), FlashArgs(sims, {"flash", "--json"}, WriteImage(image)));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const auto lines = clitest::JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (nlohmann::json{{"event", "result"}, {"run", "flash"}, {"status", 0},
                                          {"result", "ok"}}));
  for (auto& sim : sims) {
    const std::string port = sim.PortPath();
    const auto results = clitest::EventsOf(lines, "port_result", port);
    ASSERT_EQ(results.size(), 1u) << port;
    EXPECT_EQ(results[0]["status"], 0);
    EXPECT_EQ(results[0]["text"], "written, all pages match");
    EXPECT_EQ(results[0]["pages"], 7);
    // The run's own events, each with its port: erasing, the page loop, the check.
    std::vector<std::string> phases;
    for (const auto& phase : clitest::EventsOf(lines, "phase", port)) phases.push_back(phase["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"erasing", "flashing", "verifying"}));
    const auto progress = clitest::EventsOf(lines, "progress", port);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["pages_to_send"], 7);
    std::vector<std::string> runs;
    for (const auto& result : clitest::EventsOf(lines, "result", port)) {
      runs.push_back(result["run"]);
      EXPECT_EQ(result["status"], 0);
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"flash"}));  // the check is a step of the job
    sim.Stop();
    EXPECT_TRUE(sim.Flash() == clitest::AsFlash(image)) << port;
    ExpectLeftInAtMode(sim.Transcript());
  }
  // The table went to stderr, one row per port.
  for (const auto& sim : sims)
    EXPECT_EQ(RowOf(run.err, sim.PortPath()).rfind("written, all pages match ", 0), 0u) << run.err;
}

TEST_F(SeveralPortsTest, OneBridgeRefusingAPageFailsOnlyItsRow) {
  const auto image = clitest::DataImage(5);
  auto sims = clitest::StartSims(m_dir.Path(), 3, {{}, {"--refuse", "0:2"}, {}});
  ASSERT_EQ(sims.size(), 3u);
  // --no-verify reaches every run: the rows say "written", not "all pages match".
  const auto run =
      RunProgram(CliBinary(), FlashArgs(sims, {"flash", "--no-verify"}, WriteImage(image)));
  EXPECT_EQ(run.exit_status, 8) << run.out << run.err;
  // The table: port, result, pages written, seconds.
  for (std::size_t i = 0; i < sims.size(); ++i) {
    const std::string port = sims[i].PortPath();
    const std::string row = RowOf(run.out, port);
    char result[64] = {};
    int pages = -1;
    double seconds = -1;
    if (i == 1) {
      ASSERT_EQ(std::sscanf(row.c_str(), "Flash error at sector 0, page 2 %d %lf", &pages, &seconds), 2)
          << run.out;
      EXPECT_EQ(pages, 2);
    } else {
      ASSERT_EQ(std::sscanf(row.c_str(), "%63s %d %lf", result, &pages, &seconds), 3) << run.out;
      EXPECT_STREQ(result, "written");
      EXPECT_EQ(pages, 5);
    }
    EXPECT_GT(seconds, 0.0);
  }
  for (std::size_t i = 0; i < sims.size(); ++i) {
    sims[i].Stop();
    const auto transcript = sims[i].Transcript();
    ExpectLeftInAtMode(transcript);
    if (i == 1) {
      EXPECT_EQ(transcript[transcript.size() - 2], "FRAME 99 0 2 0");
    } else {
      EXPECT_TRUE(sims[i].Flash() == clitest::AsFlash(image));
    }
  }
}

class SeveralPortsStopTest : public SeveralPortsTest, public ::testing::WithParamInterface<int> {};

// A stop asked for while the pages go out reaches every run: each bridge gets its
// closing frame at the page it reached and its "AT".
TEST_P(SeveralPortsStopTest, EveryBridgeGetsItsClosingFrame) {
  auto sims = clitest::StartSims(m_dir.Path(), 2, {{"--baud-timing"}, {"--baud-timing"}});
  ASSERT_EQ(sims.size(), 2u);
  auto cli = tovrak_test::ProgramProcess::Start(
      CliBinary(), FlashArgs(sims, {"flash"}, WriteImage(clitest::DataImage(400))));
  ASSERT_TRUE(cli);
  for (auto& sim : sims)
    ASSERT_TRUE(sim.WaitForTranscriptLine("FRAME 02 0 20 0", std::chrono::seconds(60)));
  ASSERT_TRUE(cli->Signal(GetParam()));
  const auto run = cli->Wait(std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, 5) << run.out << run.err;
  for (auto& sim : sims) {
    EXPECT_EQ(RowOf(run.out, sim.PortPath()).rfind("stopped ", 0), 0u) << run.out;
    sim.Stop();
    const auto transcript = sim.Transcript();
    ExpectLeftInAtMode(transcript);
    std::string last_page;
    for (const auto& line : transcript)
      if (line.rfind("FRAME 02 ", 0) == 0) last_page = line;
    int sector = -1, page = -1;
    ASSERT_EQ(std::sscanf(last_page.c_str(), "FRAME 02 %d %d", &sector, &page), 2);
    EXPECT_EQ(transcript[transcript.size() - 2],
              "FRAME 99 " + std::to_string(sector) + " " + std::to_string(page + 1) + " 0");
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SeveralPortsStopTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// True when the bridge's last lines are the closing frame and "AT".
bool LeftInAtMode(const tovrak_test::SimProcess& sim) {
  const auto lines = sim.Transcript();
  return lines.size() >= 2 && lines[lines.size() - 2].rfind("FRAME 99 ", 0) == 0 &&
         lines.back() == "AT AT";
}

// stdout and stderr that nobody reads, or a terminal that stopped taking output
// (Ctrl-S), hold up none of the runs and no stop: SIGTERM, or a double Ctrl-C that
// ends the runs at once, ends the command with 5.
TEST_F(SeveralPortsTest, OutputNobodyTakesHoldsUpNoStop) {
  const struct Case {
    const char* what;
    tovrak_test::Standard standard;
    std::vector<int> signals;
    bool closing;  // each bridge gets its closing sequence
  } cases[] = {
      {"full pipes, SIGTERM", tovrak_test::Standard::FullPipes, {SIGTERM}, true},
      {"full pipes, Ctrl-C twice", tovrak_test::Standard::FullPipes, {SIGINT, SIGINT}, false},
      {"frozen terminal, SIGTERM", tovrak_test::Standard::Terminal, {SIGTERM}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = m_dir / c.what;
    auto sims = clitest::StartSims(folder, 2, {{"--baud-timing"}, {"--baud-timing"}});
    ASSERT_EQ(sims.size(), 2u);
    tovrak_test::WriteFileBytes(folder / "image.rpd", clitest::DataImage(400));
    auto cli = tovrak_test::ProgramProcess::Start(
        CliBinary(), FlashArgs(sims, {"flash"}, (folder / "image.rpd").string()), {}, c.standard);
    ASSERT_TRUE(cli);
    for (auto& sim : sims)
      ASSERT_TRUE(sim.WaitForTranscriptLine("FRAME 02 0 20 0", std::chrono::seconds(60)));
    if (c.standard == tovrak_test::Standard::Terminal) {
      cli->TypeAtTerminal("\x13");  // Ctrl-S: the terminal takes no more output
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (const int signal_number : c.signals) {
      ASSERT_TRUE(cli->Signal(signal_number));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto run = cli->Wait(std::chrono::seconds(20));
    EXPECT_EQ(run.exit_status, 5);
    for (auto& sim : sims) {
      if (c.closing) {
        EXPECT_TRUE(LeftInAtMode(sim)) << sim.PortPath();
      }
    }
  }
}

// The lines of `text` that start with `start`.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    const std::string line = text.substr(begin, end - begin);
    if (line.rfind(start, 0) == 0) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// A second Ctrl-C soon after the first may end the runs before their closing: every
// bridge then either got its closing sequence, or the port's state line names the
// reset for it. The runs' own stop notes come on stderr before the table, never on
// stdout.
TEST_F(SeveralPortsTest, SecondCtrlCNamesTheResetOfEveryBridgeNotClosed) {
  const struct Case {
    const char* what;
    int gap_ms;  // between the two Ctrl-C
  } cases[] = {{"2 ms", 2}, {"10 ms", 10}, {"30 ms", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = m_dir / c.what;
    auto sims = clitest::StartSims(folder, 3, {{"--baud-timing"}, {"--baud-timing"}, {"--baud-timing"}});
    ASSERT_EQ(sims.size(), 3u);
    tovrak_test::WriteFileBytes(folder / "image.rpd", clitest::DataImage(400));
    auto cli = tovrak_test::ProgramProcess::Start(
        CliBinary(), FlashArgs(sims, {"flash"}, (folder / "image.rpd").string()));
    ASSERT_TRUE(cli);
    for (auto& sim : sims)
      ASSERT_TRUE(sim.WaitForTranscriptLine("FRAME 02 0 20 0", std::chrono::seconds(60)));
    ASSERT_TRUE(cli->Signal(SIGINT));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
    ASSERT_TRUE(cli->Signal(SIGINT));
    const auto run = cli->Wait(std::chrono::seconds(30));
    EXPECT_EQ(run.exit_status, 5) << run.out << run.err;
    EXPECT_EQ(run.out.find("stopping"), std::string::npos) << run.out;
    // The command's own note comes before any run's.
    EXPECT_LT(run.err.find("tovraktool-cli: stopping every run"),
              run.err.find(": tovraktool-cli: stopping;"))
        << run.err;
    for (auto& sim : sims) {
      const std::string port = sim.PortPath();
      const std::string row = RowOf(run.out, port);
      EXPECT_TRUE(row.rfind("stopped ", 0) == 0 || row.rfind("quit at once ", 0) == 0) << run.out;
      sim.Stop();
      const std::vector<std::string> states = LinesStartingWith(run.err, port + ": ");
      ASSERT_FALSE(states.empty()) << run.err;
      const std::string& state = states.back();
      const bool names_reset = state.find("tovraktool-cli reset --port " + port + " ") != std::string::npos;
      EXPECT_TRUE(LeftInAtMode(sim) || names_reset) << state;
    }
  }
}

// The runs end while nobody takes the command's output; it then waits for its reader
// with the table, and a SIGTERM ends that wait.
TEST_F(SeveralPortsTest, RunsEndWhileNobodyTakesTheOutput) {
  auto sims = clitest::StartSims(m_dir.Path(), 2);
  ASSERT_EQ(sims.size(), 2u);
  auto cli = tovrak_test::ProgramProcess::Start(
      CliBinary(), FlashArgs(sims, {"flash"}, WriteImage(clitest::DataImage(50))), {},
      tovrak_test::Standard::FullPipes);
  ASSERT_TRUE(cli);
  for (auto& sim : sims)
    ASSERT_TRUE(tovrak_test::WaitUntil([&] { return LeftInAtMode(sim); }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // on to its end
  ASSERT_TRUE(cli->Signal(SIGTERM));
  const auto run = cli->Wait(std::chrono::seconds(5));
  EXPECT_EQ(run.exit_status, 128 + SIGTERM);
}

// A command held up (SIGSTOP) in the middle of its page loops goes on when it is let go:
// every run ends, and the table counts every page the bridges acknowledged.
TEST_F(SeveralPortsTest, RunsGoOnAfterTheCommandWasHeldUp) {
  constexpr int kPages = 2000;
  const auto image = clitest::DataImage(kPages);
  auto sims = clitest::StartSims(m_dir.Path(), 2);
  ASSERT_EQ(sims.size(), 2u);
  auto cli = tovrak_test::ProgramProcess::Start(CliBinary(), FlashArgs(sims, {"flash"}, WriteImage(image)));
  ASSERT_TRUE(cli);
  for (auto& sim : sims) ASSERT_TRUE(sim.WaitForTranscriptLine("FRAME 02 0 20 0", std::chrono::seconds(60)));
  ASSERT_TRUE(cli->Signal(SIGSTOP));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(cli->Signal(SIGCONT));
  const auto run = cli->Wait(std::chrono::seconds(60));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  for (auto& sim : sims) {
    const std::string row = RowOf(run.out, sim.PortPath());
    // flash checks what it wrote; the pages are those written.
    const std::string written = "written, all pages match";
    const std::size_t at = row.find(written);
    ASSERT_NE(at, std::string::npos) << run.out;
    int pages = -1;
    ASSERT_EQ(std::sscanf(row.c_str() + at + written.size(), "%d", &pages), 1) << run.out;
    EXPECT_EQ(pages, kPages) << run.out;
    sim.Stop();
    EXPECT_TRUE(sim.Flash() == clitest::AsFlash(image)) << sim.PortPath();
  }
}

}  // namespace
