// tovraktool-cli bench as a program, against tovrak-bridge-sim as another: stdout is
// exactly the log view's final text, the exit status the procedure's result.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "engine/constants.h"
#include "engine/format.h"
#include "tests/bench_procs/bench_test_util.h"
#include "tests/support/support.h"

namespace {

using namespace benchtest;
using tovrak_test::CliBinary;
using tovrak_test::RunProgram;
using tovrak_test::SimProcess;

// Fixture for tests that run the command line tool as a separate process. One temp folder, m_dir,
// holds the simulated bridge's flash file and the test images, and it serves as the working folder
// of runs that are given one.
class BenchCliTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
  // The flash file has to be in place before the simulator starts. The result is empty if the
  // simulator fails to start, so callers assert on it before asking for the port path.
  std::optional<SimProcess> StartSim(const std::vector<std::string>& args = {}) {
    tovrak_test::WriteFileBytes(m_dir / "flash.bin", DataFlash());
    return SimProcess::Start(m_dir.Path(), args);
  }
};

// The header and the 16 dump lines for pages 0 to 2, built from the same DataPage values that
// StartSim puts in the flash.
std::string DumpPagesText() {
  std::string text;
  for (int page = 0; page < 3; ++page) {
    text += "============== page " + std::to_string(page) + " ======================\n" +
            Dump(DataPage(page));
  }
  return text;
}

// Expected write-read output. The acknowledgement "pass" covers the first four bytes of a buffer
// filled with 0x02, so the first dump begins 70 61 73 73 02.
std::string WriteReadText() {
  std::vector<std::uint8_t> answer(kPage, 0x02);
  std::copy_n("pass", 4, answer.begin());
  // Page 0 is read back as old data AND pattern. Byte 3 held 3 * 7 = 0x15 and is programmed with
  // 0x03, which leaves 0x01.
  std::vector<std::uint8_t> page0 = DataPage(0);
  const auto pattern = Bytes0To255();
  // The sim's flash is programmed over data, as NOR flash is: only bits are cleared.
  for (std::size_t i = 0; i < kPage; ++i) page0[i] &= pattern[i];
  return "writing .....\n" + Dump(answer) + "reading .....\n" + Dump(page0);
}

// The three runs share one simulator, and their order matters: dump-pages and compare leave the
// flash as it was, while write-read changes page 0 and would spoil both expectations if it came
// earlier.
TEST_F(BenchCliTest, ProceduresWithoutEraseRunFromTheCommandLine) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  const std::string port = sim->PortPath();

  auto run = RunProgram(CliBinary(), {"bench", "dump-pages", "--port", port});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, DumpPagesText());
  EXPECT_EQ(run.err, "tovraktool-cli: the flash was not touched\n") << "the state line alone";

  // With 40 pages a match line appears after the first 32. The remaining eight get no line of
  // their own and show only in the mismatch count.
  const std::string image = WriteImage(DataPages(40));
  run = RunProgram(CliBinary(), {"bench", "compare", "--port", port, image});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, image + "\n32 pages matches\nmismatch count = 0\n");

  run = RunProgram(CliBinary(), {"bench", "write-read", "--port", port});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, WriteReadText());
  EXPECT_TRUE(run.err.ends_with("tovraktool-cli: sector 0, page 0 was programmed with the bytes 0 "
                                "to 255 over what it held; the rest of the flash was not touched\n"))
      << run.err;
}

// One run that ends early with a nonzero status. The temp folder is not known when the table is
// built, so paths carry a marker that Fill replaces at run time.
struct WayOut {
  const char* name;
  std::vector<std::string> args;  // after "bench"; "@DIR" stands for the temp folder
  int exit_status;
  std::string out;                // "@DIR" as in args
};

void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

// Replaces every marker and leaves text without one as it is. The search restarts from the
// beginning each time, so `dir` must not contain the marker itself or the loop would not end.
std::string Fill(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("@DIR")) != std::string::npos;) text.replace(at, 4, dir);
  return text;
}

class BenchCliWayOutTest : public BenchCliTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(BenchCliWayOutTest, PrintsItsLineAndExitsWithTheResult) {
  const WayOut& w = GetParam();
  std::vector<std::string> args = {"bench"};
  for (const std::string& arg : w.args) args.push_back(Fill(arg, m_dir.Path().string()));
  const auto run = RunProgram(CliBinary(), args, m_dir.Path());
  EXPECT_EQ(run.exit_status, w.exit_status) << run.err;
  EXPECT_EQ(run.out, Fill(w.out, m_dir.Path().string()));
}

// CompareMissingImage also names a port that does not exist, yet expects 2 and not 3: the image is
// checked before the port is opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchCliWayOutTest,
    ::testing::Values(
        WayOut{"CompareWithoutImage", {"compare", "--port", "@DIR/ttyGONE"}, 1,
               "Please select a firmware file\n"},
        WayOut{"CompareMissingImage", {"compare", "--port", "@DIR/ttyGONE", "@DIR/none.rpd"}, 2,
               "File not found: @DIR/none.rpd\n"},
        WayOut{"PortGone", {"erase-program", "--port", "@DIR/ttyGONE"}, 3,
               "Cannot open serial port : @DIR/ttyGONE\n"},
        // No settings file in the working folder: the sentinel name stands in the line.
        WayOut{"NoPortRemembered", {"dump-pages"}, 3, "Cannot open serial port : COM?\n"}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return info.param.name; });

// The line that PortGone expects on stdout also heads stderr, followed by the system's reason and
// the state of the flash.
TEST_F(BenchCliTest, PortGoneIsExplainedOnStderr) {
  const std::string port = (m_dir / "ttyGONE").string();
  const auto run = RunProgram(CliBinary(), {"bench", "write-read", "--port", port});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.err, "Cannot open serial port : " + port + "\n"
                     "tovraktool-cli: cannot open " + port + ": No such file or directory\n"
                     "tovraktool-cli: the flash was not touched\n");
}

TEST_F(BenchCliTest, HelpNamesTheFiveAndWarnsOfTheErase) {
  const auto run = RunProgram(CliBinary(), {"bench", "--help"});
  EXPECT_EQ(run.exit_status, 0);
  for (const char* name : {"write-read", "dump-pages", "compare", "erase-dump", "erase-program"}) {
    EXPECT_NE(run.out.find(name), std::string::npos) << name;
  }
  EXPECT_NE(run.out.find("erase-dump and erase-program erase the whole flash"), std::string::npos)
      << run.out;
  for (const char* name : {"erase-dump", "erase-program"}) {
    const auto sub = RunProgram(CliBinary(), {"bench", name, "--help"});
    EXPECT_NE(sub.out.find("ERASES THE WHOLE FLASH"), std::string::npos) << name << sub.out;
  }
  // IMAGE belongs to compare alone.
  EXPECT_NE(RunProgram(CliBinary(), {"bench", "dump-pages", "--port", "x", "image.rpd"}).exit_status, 0);
}

TEST_F(BenchCliTest, SigintStopsDumpPagesBeforeTheNextPage) {
  // A bridge that leaves flash commands unanswered keeps the tool waiting on page 0, which gives
  // the signal time to arrive during that read.
  auto sim = StartSim({"--silent=flash"});
  ASSERT_TRUE(sim);
  auto cli = tovrak_test::ProgramProcess::Start(
      CliBinary(), {"bench", "dump-pages", "--port", sim->PortPath()}, m_dir.Path());
  ASSERT_TRUE(cli);
  // The signal must follow the request for page 0. An earlier one could stop the run before the
  // first header is printed, and the output would then be empty.
  ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 03 0 0 0"));
  ASSERT_TRUE(cli->Signal(SIGINT));
  const auto run = cli->Wait(std::chrono::seconds(30));
  // A stopped run still counts as result 0. Page 0 ends as a short read, and the header of page 1
  // is not printed.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "============== page 0 ======================\nread is short\n" +
                         FormatText(tovrak::FMT_NO_ANSWER_AFTER_CLOSING,
                                            sim->PortPath().c_str()));
  sim->Stop();
  // The silent bridge answers nothing, so the closing is tried a second time; the first
  // closing frame is at the next page, with "AT" after it.
  const auto transcript = sim->Transcript();
  // The closing frame carries the position where the loop stopped, here sector 0, page 1. The two
  // assertions below keep closing[1] inside the transcript.
  const auto closing = std::find(transcript.begin(), transcript.end(), "FRAME 99 0 1 0");
  ASSERT_NE(closing, transcript.end());
  ASSERT_NE(closing + 1, transcript.end());
  EXPECT_EQ(closing[1], "AT AT");
}

}  // namespace
