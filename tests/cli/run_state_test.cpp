// The last line of a run on stderr: the state the run left the kit in, the same words
// as the `state` of its JSON result; and every failure report on stderr whatever
// stdout is. tovraktool-cli against tovrak-bridge-sim processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

constexpr char kPrefix[] = "tovraktool-cli: ";
constexpr char kNotTouched[] = "the flash was not touched";

std::string LastLine(const std::string& text) {
  if (text.empty() || text.back() != '\n') return "(no line end) " + text;
  const std::string body = text.substr(0, text.size() - 1);
  return body.substr(body.rfind('\n') + 1);  // from the start when there is one line
}

// The run's state in its JSON result, which must be the words of stderr's last line.
void ExpectJsonStateIsTheLastLine(const tovrak_test::RunResult& run) {
  const auto lines = clitest::JsonLines(run.out);
  ASSERT_FALSE(lines.empty()) << run.err;
  ASSERT_TRUE(lines.back().contains("state")) << run.out;
  EXPECT_EQ(kPrefix + lines.back()["state"].get<std::string>(), LastLine(run.err)) << run.out;
}

std::vector<std::string> WithJson(std::vector<std::string> args) {
  args.insert(args.begin() + 1, "--json");
  return args;
}

class RunStateFastTest : public ::testing::Test, protected tovrak_test::ImageFolder {};

// The ways out before the erase: the image's and the port's reports reach stderr as
// they reach stdout, and the last line says the flash was not touched.
TEST_F(RunStateFastTest, FailuresBeforeTheEraseAreOnStderrAndLeaveTheFlashUntouched) {
  const std::string image_help =
      "For details: pls read Section 3.3 & Section 6.6 in ConstructionGuide.pdf\n";
  const std::string empty = WriteImage({}, "empty.rpd");
  const std::string missing = (m_dir / "missing.rpd").string();
  const std::string zip = WriteImage({'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0}, "firmware.zip");
  const std::string port = (m_dir / "ttyGONE").string();
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string report;  // the run's own lines, on stdout and on stderr
    std::string state;
  } cases[] = {
      {"empty image", {"flash", "--port", port, empty}, 2,
       "Image is empty: " + empty + "\n" + image_help, kNotTouched},
      {"missing image", {"flash", "--port", port, missing}, 2,
       "File not found: " + missing + "\n" + image_help, kNotTouched},
      {"refused image", {"flash", "--port", port, zip}, 2,
       "firmware.zip does not look like raw programming data (.rpd) for this kit.\n"
       "It looks like a ZIP archive.\n" + image_help,
       kNotTouched},
      {"refused image, verify", {"verify", "--port", port, zip}, 2,
       "firmware.zip does not look like raw programming data (.rpd) for this kit.\n"
       "It looks like a ZIP archive.\n" + image_help,
       std::string("nothing was checked; ") + kNotTouched},
      {"refused image, several ports", {"flash", "--port", port, "--port", port + "2", zip}, 2,
       "firmware.zip does not look like raw programming data (.rpd) for this kit.\n"
       "It looks like a ZIP archive.\n" + image_help,
       kNotTouched},
      {"missing port", {"flash", "--port", port, WriteImage(clitest::DataImage(2))}, 3,
       "Cannot open serial port : " + port + "\n"
       "For help: Pls read Section 4.2 & Section 6.5 in ConstructionGuide.pdf\n",
       kNotTouched},
      {"missing port, read", {"read", "--port", port, (m_dir / "backup.bin").string()}, 3,
       "Cannot open serial port : " + port + "\n"
       "For help: Pls read Section 4.2 & Section 6.5 in ConstructionGuide.pdf\n",
       std::string("nothing was saved; ") + kNotTouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = RunProgram(CliBinary(), c.args);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_NE(run.out.find(c.report), std::string::npos) << run.out;
    EXPECT_EQ(run.err.rfind(c.report, 0), 0u) << run.err;
    EXPECT_EQ(LastLine(run.err), kPrefix + c.state) << run.err;
    const auto json = RunProgram(CliBinary(), WithJson(c.args));
    EXPECT_EQ(json.exit_status, c.status);
    ExpectJsonStateIsTheLastLine(json);
    // The texts take stderr under --json: the report stands there once.
    const std::size_t first = json.err.find(c.report);
    ASSERT_NE(first, std::string::npos) << json.err;
    EXPECT_EQ(json.err.find(c.report, first + 1), std::string::npos) << json.err;
  }
}

// Without --port and without a settings file the run keeps its own lines and says on
// stderr what to do; a port that was named gets no such hint.
TEST_F(RunStateFastTest, NoPortChosenNamesPortsAndAuto) {
  const std::string image = WriteImage(clitest::DataImage(2));
  ::setenv("XDG_CONFIG_HOME", m_dir.Path().c_str(), 1);
  const auto run = RunProgram(CliBinary(), {"flash", image}, m_dir.Path());
  const auto named = RunProgram(CliBinary(), {"flash", "--port", "ttyGONE", image}, m_dir.Path());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.out, "begin...\nCannot open serial port : COM?\n"
                     "For help: Pls read Section 4.2 & Section 6.5 in ConstructionGuide.pdf\n");
  const std::size_t hint = run.err.find("tovraktool-cli: no port was chosen");
  ASSERT_NE(hint, std::string::npos) << run.err;
  const std::string hint_line = run.err.substr(hint, run.err.find('\n', hint) - hint);
  EXPECT_NE(hint_line.find("tovraktool-cli ports"), std::string::npos) << hint_line;
  EXPECT_NE(hint_line.find("--port auto"), std::string::npos) << hint_line;
  EXPECT_EQ(LastLine(run.err), std::string(kPrefix) + kNotTouched);
  EXPECT_EQ(named.exit_status, 3);
  EXPECT_EQ(named.err.find("no port was chosen"), std::string::npos) << named.err;
  // A settings file too short to name a port names none either.
  tovrak_test::WriteFileBytes(m_dir / "tovraktool.ini", {'C', 'O'});
  const auto short_file = RunProgram(CliBinary(), {"flash", image}, m_dir.Path());
  EXPECT_NE(short_file.err.find("tovraktool-cli: no port was chosen"), std::string::npos)
      << short_file.err;
}

// The runs that never touch the flash say what they read or checked.
TEST_F(RunStateFastTest, ReadingRunsSayWhatTheyFound) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const std::string port = sim->PortPath();
  const std::string backup = (m_dir / "backup.bin").string();
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string state;
  } cases[] = {
      // The simulated flash starts blank: every page of a data image differs.
      {"verify, mismatch", {"verify", "--port", port, WriteImage(clitest::DataImage(5))}, 6,
       "checked: 5 of 5 pages differ from the image (sector 0, page 0; sector 0, page 1; "
       "sector 0, page 2; ...); flash the image again"},
      {"read", {"read", "--port", port, backup}, 0, "read: the whole flash is saved in " + backup},
      {"read, file there", {"read", "--port", port, backup}, 2,
       std::string("nothing was saved; ") + kNotTouched},
      {"reset", {"reset", "--port", port}, 0,
       std::string("the bridge answers: it is out of flash mode; ") + kNotTouched},
      {"bench dump-pages", {"bench", "dump-pages", "--port", port}, 0, kNotTouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = RunProgram(CliBinary(), c.args);
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    EXPECT_EQ(LastLine(run.err), kPrefix + c.state) << run.err;
  }
  std::filesystem::remove(backup);
  const auto json = RunProgram(CliBinary(), WithJson(cases[0].args));
  ExpectJsonStateIsTheLastLine(json);
}

// A reset whose port does not open has not reached the bridge: the state says why the
// port would not open (busy, and who holds it), not that the bridge does not answer.
TEST_F(RunStateFastTest, ResetOnAPortThatDoesNotOpenSaysNothingOfTheBridge) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  auto holder = tovrak_test::HoldDeviceOpen(sim->PortPath());
  ASSERT_TRUE(holder);
  const std::string missing = (m_dir / "ttyGONE").string();
  const struct Case {
    const char* what;
    std::string port;
    std::string state;
  } cases[] = {
      {"held", sim->PortPath(),
       "the port " + sim->PortPath() + " is busy, held by sleep (pid " +
           std::to_string(holder->Pid()) + "); " + kNotTouched},
      {"missing", missing, "the port " + missing + " could not be opened; " + kNotTouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = RunProgram(CliBinary(), {"reset", "--port", c.port});
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(LastLine(run.err), kPrefix + c.state) << run.err;
    EXPECT_EQ(run.err.find("does not answer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("power the kit"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(sim->Transcript().empty());  // nothing reached the line
}

// A bridge that does not answer: nothing was erased, and a bridge an interrupted run
// left in flash mode would answer no AT, which reset mends.
TEST_F(RunStateFastTest, NoBridgeLeavesTheFlashUntouchedAndNamesReset) {
  auto sim = SimProcess::Start(m_dir.Path(), {"--silent"});
  ASSERT_TRUE(sim);
  const auto run =
      RunProgram(CliBinary(), {"flash", "--port", sim->PortPath(), WriteImage(clitest::DataImage(2))});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(LastLine(run.err), std::string(kPrefix) + kNotTouched +
                                   "; if an interrupted run left the bridge in flash mode, "
                                   "tovraktool-cli reset --port " + sim->PortPath() + " takes it out");
}

class RunStateAfterEraseTest : public ::testing::Test, protected tovrak_test::ImageFolder {};

// Every end of a flashing run once the erase frame went out, each against a bridge of
// its own, all at once (each waits out the erase): the last line on stderr says what
// the flash holds and what to do, and --json gives the same words.
TEST_F(RunStateAfterEraseTest, EveryEndSaysWhatTheFlashHolds) {
  const std::string image = WriteImage(clitest::DataImage(8));
  const std::string long_image = WriteImage(clitest::DataImage(400), "long.rpd");
  struct Case {
    const char* what;
    std::vector<std::string> sim_args;
    std::vector<std::string> options;
    std::string image;
    const char* stop_at;  // SIGTERM once the transcript has this line; nullptr: none
    int status;
    // The expected state, from the port and the closing frame's page.
    std::string (*state)(const std::string& port, const std::string& image, int closing_page);
  };
  const Case cases[] = {
      {"written and checked", {}, {}, image, nullptr, 0,
       [](const std::string&, const std::string&, int) { return std::string("written and checked: all 8 pages match the image"); }},
      {"written, no check", {}, {"--no-verify"}, image, nullptr, 0,
       [](const std::string&, const std::string&, int) { return std::string("written (8 pages), not checked (--no-verify)"); }},
      {"check mismatch", {"--corrupt", "0:2"}, {}, image, nullptr, 6,
       [](const std::string&, const std::string&, int) {
         return std::string("written, but 1 of 8 pages read back differs (sector 0, page 2); flash the image again");
       }},
      {"page refused", {"--refuse", "0:3"}, {}, image, nullptr, 4,
       [](const std::string&, const std::string&, int) {
         return std::string("the bridge refused sector 0, page 3: the flash is erased and holds "
                            "only the first 3 pages; flash the image again");
       }},
      // Nine page reads check the erase; the line goes after three pages programmed.
      {"line gone", {"--hangup-after", "12"}, {}, image, nullptr, 4,
       [](const std::string& port, const std::string&, int) {
         return "the line went away at sector 0, page 3: the flash is erased and holds only the "
                "first 3 pages; flash the image again; once the port is back, tovraktool-cli "
                "reset --port " + port + " takes the bridge out of flash mode (or power the kit "
                "down and up)";
       }},
      // The first of the reads that check the erase comes back short.
      {"erase not confirmed", {"--short-read", "100"}, {}, image, nullptr, 4,
       [](const std::string&, const std::string&, int) {
         return std::string("the erase was not confirmed: the flash may still hold parts of what "
                            "it held, and none of the image; power the kit down and up, then "
                            "flash the image again");
       }},
      // Nine reads check the erase and eight pages are programmed; the check then reads
      // two pages before the line goes.
      {"check cut short", {"--hangup-after", "19"}, {}, image, nullptr, 3,
       [](const std::string& port, const std::string& image, int) {
         return "written, but the check stopped after 2 of 8 pages: tovraktool-cli verify --port " +
                port + " " + image + " checks it; once the port is back, tovraktool-cli reset "
                "--port " + port + " takes the bridge out of flash mode (or power the kit down "
                "and up)";
       }},
      {"stopped in the erase", {}, {}, image, "FRAME C7 ", 5,
       [](const std::string&, const std::string&, int) {
         return std::string("stopped during the erase: the flash is erased and holds none of the "
                            "image; flash the image again");
       }},
      {"stopped in the page loop", {"--baud-timing"}, {}, long_image, "FRAME 02 0 20 0", 5,
       [](const std::string&, const std::string&, int page) {
         return "stopped after sector 0, page " + std::to_string(page - 1) +
                ": the flash is erased and holds only the first " + std::to_string(page) +
                " pages; flash the image again";
       }},
  };
  struct Running {
    const Case* c;
    bool json;
    std::optional<SimProcess> sim;
    std::unique_ptr<ProgramProcess> cli;
  };
  std::vector<Running> runs;
  int folder = 0;
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      const auto dir = m_dir / std::to_string(folder++);
      std::filesystem::create_directories(dir);
      Running r{&c, json, SimProcess::Start(dir, c.sim_args), nullptr};
      ASSERT_TRUE(r.sim) << c.what;
      std::vector<std::string> args{"flash", "--port", r.sim->PortPath()};
      if (json) args.push_back("--json");
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(c.image);
      r.cli = ProgramProcess::Start(CliBinary(), args);
      ASSERT_TRUE(r.cli) << c.what;
      runs.push_back(std::move(r));
    }
  }
  for (Running& r : runs) {
    if (!r.c->stop_at) continue;
    ASSERT_TRUE(r.sim->WaitForTranscriptLine(r.c->stop_at, 60s)) << r.c->what;
    ASSERT_TRUE(r.cli->Signal(SIGTERM));
  }
  for (Running& r : runs) {
    SCOPED_TRACE(std::string(r.c->what) + (r.json ? ", json" : ""));
    const auto run = r.cli->Wait(60s);
    EXPECT_EQ(run.exit_status, r.c->status) << run.err;
    r.sim->Stop();
    int closing_page = -1;
    for (const std::string& line : r.sim->Transcript()) {
      int sector = -1, page = -1;
      if (std::sscanf(line.c_str(), "FRAME 99 %d %d", &sector, &page) == 2) closing_page = page;
    }
    EXPECT_EQ(LastLine(run.err), kPrefix + r.c->state(r.sim->PortPath(), r.c->image, closing_page))
        << run.err;
    if (r.json) ExpectJsonStateIsTheLastLine(run);
    // Strict timing may help a bridge that refused a page or came back short, not a line
    // that went away.
    const std::string what = r.c->what;
    EXPECT_EQ(run.err.find("strict timing may help") != std::string::npos,
              what == "page refused" || what == "erase not confirmed")
        << run.err;
  }
}

// With several ports each kit gets its line, after the table, prefixed by its port.
TEST_F(RunStateAfterEraseTest, SeveralPortsSayTheStateOfEachKit) {
  auto sims = clitest::StartSims(m_dir.Path(), 2, {{}, {"--refuse", "0:3"}});
  ASSERT_EQ(sims.size(), 2u);
  const std::string good = sims[0].PortPath();
  const std::string refusing = sims[1].PortPath();
  const auto run = RunProgram(CliBinary(), {"flash", "--quiet", "--port", good, "--port", refusing,
                                            WriteImage(clitest::DataImage(8))});
  EXPECT_EQ(run.exit_status, 8) << run.err;
  const std::string states =
      good + ": written and checked: all 8 pages match the image\n" + refusing +
      ": the bridge refused sector 0, page 3: the flash is erased and holds only the first 3 "
      "pages; flash the image again\n";
  EXPECT_TRUE(run.err.ends_with(states)) << run.err;
}

}  // namespace
