// The bench procedures run directly on this thread against the simulated bridge as a
// separate process, with the erase wait on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/bench.h"
#include "engine/clock.h"
#include "engine/constants.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "tests/bench_procs/bench_test_util.h"
#include "tests/support/recording_view.h"
#include "tests/support/run_setup.h"
#include "tests/support/support.h"
#include "tests/support/virtual_clock.h"

using namespace tovrak;

namespace {

using namespace benchtest;
using tovrak_test::SimProcess;

using tovrak_test::RecordingView;

// Counts the entries of /proc/self/fd, so it needs Linux. The descriptor that the iteration itself
// opens is counted too, but equally in the call before and the call after a run, so the comparison
// holds.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Keeps the flash commands and page blocks in their order and drops the rest, such as the AT
// greetings, so that a test can compare the whole command sequence exactly.
std::vector<std::string> Frames(const std::vector<std::string>& transcript) {
  std::vector<std::string> frames;
  for (const std::string& line : transcript) {
    if (line.rfind("FRAME ", 0) == 0 || line.rfind("PAGE ", 0) == 0) frames.push_back(line);
  }
  return frames;
}

// Compares whole lines, so counting "AT AT" does not pick up "AT AT+CWSAP?".
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

struct BenchRun {
  unsigned result = 99;
  std::string port;
  std::string log;
  std::vector<std::string> transcript;
  std::vector<std::uint8_t> flash;
  bool descriptors_kept = true;  // as many descriptors open after the run as before
};

class BenchProcTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
  void SetUp() override {
    tovrak_test::Setup().Fresh();
    tovrak_test::Setup().clock = &m_clock;
  }
  void TearDown() override {
    tovrak_test::Setup().clock = nullptr;
    tovrak_test::Setup().Fresh();
  }


  // Runs `procedure` against a fresh simulated bridge whose flash holds `flash`.
  BenchRun Run(unsigned (*procedure)(void*), const std::vector<std::string>& sim_args = {},
               const std::vector<std::uint8_t>& flash = DataFlash()) {
    BenchRun run;
    tovrak_test::WriteFileBytes(m_dir / "flash.bin", flash);
    auto sim = SimProcess::Start(m_dir.Path(), sim_args);
    if (!sim) {
      ADD_FAILURE() << "simulated bridge did not start";
      return run;
    }
    tovrak_test::Setup().port_name = sim->PortPath();
    run = RunOn(procedure);
    run.port = sim->PortPath();
    sim->Stop();
    run.transcript = sim->Transcript();
    run.flash = sim->Flash();
    return run;
  }

  // Runs `procedure` on the port the test set up, as a front end starts it.
  BenchRun RunOn(unsigned (*procedure)(void*)) {
    BenchRun run;
    const std::size_t descriptors = OpenDescriptors();
    run.result = tovrak_test::RunProc(procedure, m_view);
    run.descriptors_kept = OpenDescriptors() == descriptors;
    run.log = m_view.Text();
    return run;
  }

  tovrak_test::VirtualClock m_clock;
  RecordingView m_view;
};

// ---- Hex dump ------------------------------------------------------------------------

TEST_F(BenchProcTest, HexDumpWritesSixteenLinesOneAppendEach) {
  const auto page = Bytes0To255();
  LogHexDump(m_view, page.data());
  const auto appends = m_view.Appends();
  ASSERT_EQ(appends.size(), 16u);
  EXPECT_EQ(appends[0], "00 : 00 01 02 03 04 05 06 07 - 08 09 0A 0B 0C 0D 0E 0F\n");
  EXPECT_EQ(appends[9], "09 : 90 91 92 93 94 95 96 97 - 98 99 9A 9B 9C 9D 9E 9F\n");
  EXPECT_EQ(appends[10], "10 : A0 A1 A2 A3 A4 A5 A6 A7 - A8 A9 AA AB AC AD AE AF\n");
  EXPECT_EQ(appends[15], "15 : F0 F1 F2 F3 F4 F5 F6 F7 - F8 F9 FA FB FC FD FE FF\n");
  EXPECT_EQ(appends, DumpLines(page));
}

// ---- Port that cannot be opened: every procedure ---------------------------------------

struct NamedProcedure {
  const char* name;
  unsigned (*procedure)(void*);
};

void PrintTo(const NamedProcedure& p, std::ostream* os) { *os << p.name; }

class BenchPortFailureTest : public BenchProcTest,
                             public ::testing::WithParamInterface<NamedProcedure> {};

TEST_P(BenchPortFailureTest, OneLineResultThreeNothingLeftOpen) {
  tovrak_test::Setup().image_path = WriteImage(DataPages(4));
  const std::string port = (m_dir / "ttyGONE").string();
  tovrak_test::Setup().port_name = port;
  const BenchRun run = RunOn(GetParam().procedure);
  EXPECT_EQ(run.result, 3u);
  const std::string image_line =
      GetParam().procedure == BenchCompareImageProc ? (m_dir / "image.rpd").string() + "\n" : "";
  EXPECT_EQ(run.log, image_line + "Cannot open serial port : " + port + "\n");
  EXPECT_TRUE(run.descriptors_kept) << "the image file (or a port) was left open";
}

INSTANTIATE_TEST_SUITE_P(
    AllFive, BenchPortFailureTest,
    ::testing::Values(NamedProcedure{"WriteRead", BenchWriteReadProc},
                      NamedProcedure{"DumpPages", BenchDumpPagesProc},
                      NamedProcedure{"CompareImage", BenchCompareImageProc},
                      NamedProcedure{"EraseDump", BenchEraseDumpProc},
                      NamedProcedure{"EraseProgram", BenchEraseProgramProc}),
    [](const ::testing::TestParamInfo<NamedProcedure>& info) { return info.param.name; });

// ---- Write and read back ---------------------------------------------------------------

TEST_F(BenchProcTest, WriteReadDumpsTheAcknowledgementOverTheFillThenThePage) {
  const BenchRun run = Run(BenchWriteReadProc, {}, std::vector<std::uint8_t>(kFlashBytes, 0xFF));
  EXPECT_EQ(run.result, 0u);
  std::vector<std::uint8_t> answer(kPage, 0x02);
  std::copy_n("pass", 4, answer.begin());
  EXPECT_EQ(DumpLines(answer)[0], "00 : 70 61 73 73 02 02 02 02 - 02 02 02 02 02 02 02 02\n");
  EXPECT_EQ(run.log, "writing .....\n" + Dump(answer) + "reading .....\n" + Dump(Bytes0To255()));
  // The pattern went out as a page block with the trailer, and the bridge stored it.
  EXPECT_EQ(Frames(run.transcript), (std::vector<std::string>{"FRAME 02 0 0 0", "PAGE 0 0 trailer-ok",
                                                              "FRAME 03 0 0 0", "FRAME 99 0 0 0"}));
  EXPECT_EQ(std::vector<std::uint8_t>(run.flash.begin(), run.flash.begin() + kPage), Bytes0To255());
}

// With no acknowledgement the 0x02 fill is dumped untouched. Neither that nor the short read
// changes the result, which stays 0.
TEST_F(BenchProcTest, WriteReadAgainstASilentBridgeShowsTheFillAndAShortRead) {
  const BenchRun run = Run(BenchWriteReadProc, {"--silent"});
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log, "writing .....\n" + Dump(std::vector<std::uint8_t>(kPage, 0x02)) +
                         "reading .....\nread is short\n" +
                         FormatText(FMT_NO_ANSWER_AFTER_CLOSING, run.port.c_str()));
}

// ---- Dump pages ------------------------------------------------------------------------

TEST_F(BenchProcTest, DumpPagesShowsPagesZeroToTwoUnderTheirHeaders) {
  const BenchRun run = Run(BenchDumpPagesProc);
  EXPECT_EQ(run.result, 0u);
  std::string expected;
  for (int page = 0; page < 3; ++page) {
    expected += "============== page " + std::to_string(page) + " ======================\n" +
                Dump(DataPage(page));
  }
  EXPECT_EQ(run.log, expected);
  // The closing frame carries the position after the last page: pages 0, 1 and 2 were read, so it
  // names page 3.
  EXPECT_EQ(Frames(run.transcript), (std::vector<std::string>{"FRAME 03 0 0 0", "FRAME 03 0 1 0",
                                                              "FRAME 03 0 2 0", "FRAME 99 0 3 0"}));
  // The preamble of this procedure pings once.
  EXPECT_EQ(CountLines(run.transcript, "AT AT"), 2u);  // preamble and closing
  EXPECT_EQ(CountLines(run.transcript, "AT AT+CWSAP?"), 1u);
}

TEST_F(BenchProcTest, DumpPagesWithShortReadsSaysSoForEachPage) {
  // The bridge delivers 100 bytes of a 256 byte page. The dump reports that and goes on to the
  // next page, whereas the compare stops at its first short read.
  const BenchRun run = Run(BenchDumpPagesProc, {"--short-read", "100"});
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log,
            "============== page 0 ======================\nread is short\n"
            "============== page 1 ======================\nread is short\n"
            "============== page 2 ======================\nread is short\n");
}

TEST_F(BenchProcTest, DumpPagesWithAbortAlreadySetReadsNothingAndLeavesAtPageZero) {
  tovrak_test::Setup().stop.store(1);
  const BenchRun run = Run(BenchDumpPagesProc);
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log, "");
  EXPECT_EQ(Frames(run.transcript), (std::vector<std::string>{"FRAME 99 0 0 0"}));
}

// ---- Compare with an image -------------------------------------------------------------

struct CompareCase {
  const char* name;
  std::size_t image_bytes;   // taken from the test data
  int changed_page;          // -1: none
  std::string reports;       // the log between the path line and the mismatch line
  int mismatches;
  std::size_t pages_read;
  // Sector and page after the last page read, with 256 pages to a sector: 40 pages end at "0 40"
  // and 512 pages at "2 0".
  std::string closing_frame;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

const std::string k32 = "32 pages matches\n";

class BenchCompareTest : public BenchProcTest, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(BenchCompareTest, ReportsMatchesPerThirtyTwoPagesAndAllMismatches) {
  const CompareCase& c = GetParam();
  std::vector<std::uint8_t> image = DataPages(520);
  image.resize(c.image_bytes);
  if (c.changed_page >= 0) image[std::size_t(c.changed_page) * kPage + 100] ^= 0x01;
  const std::string path = WriteImage(image);
  tovrak_test::Setup().image_path = path;

  const BenchRun run = Run(BenchCompareImageProc);
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log, path + "\n" + c.reports + "mismatch count = " + std::to_string(c.mismatches) + "\n");
  const auto frames = Frames(run.transcript);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const std::string& f) { return f.rfind("FRAME 03 ", 0) == 0; }),
            static_cast<long>(c.pages_read));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), c.closing_frame);
  EXPECT_EQ(CountLines(run.transcript, "AT AT"), 3u);  // two in the preamble, one closing
  EXPECT_TRUE(run.descriptors_kept);
}

// Of the 16 blocks in 512 pages, 15 get a line: seven before "sector 1", covering pages 0 to 223,
// and eight after it, covering 224 to 479. Page 500 lies in the last block, 480 to 511, so its
// change shows in the mismatch count alone. A changed page 5 lowers the first line to 31. A
// partial page at the end is not read at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchCompareTest,
    ::testing::Values(
        CompareCase{"ShorterThanOnePage", 200, -1, "", 0, 0, "FRAME 99 0 0 0"},
        CompareCase{"FortyPagesLastEightUnreported", 40 * kPage, -1, k32, 0, 40, "FRAME 99 0 40 0"},
        CompareCase{"OnePageChanged", 40 * kPage, 5, "31 pages matches\n", 1, 40, "FRAME 99 0 40 0"},
        CompareCase{"FortyPagesAndAPartialOne", 40 * kPage + 10, -1, k32, 0, 40, "FRAME 99 0 40 0"},
        CompareCase{"TwoWholeSectors", 512 * kPage, -1,
                    Repeat(k32, 7) + "=== sector 1 ===\n" + Repeat(k32, 8) + "=== sector 2 ===\n",
                    0, 512, "FRAME 99 2 0 0"},
        CompareCase{"LongerImageStopsAfterSectorOne", 520 * kPage, 500,
                    Repeat(k32, 7) + "=== sector 1 ===\n" + Repeat(k32, 8) + "=== sector 2 ===\n",
                    1, 512, "FRAME 99 2 0 0"}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

TEST_F(BenchProcTest, CompareARealImageLargerThanTheFlashAgainstItsFirstPages) {
  const auto image = tovrak_test::RealFixture("cyclone4-epcs16-c.rpd");
  if (!image) GTEST_SKIP() << "real image cyclone4-epcs16-c.rpd is missing";
  std::vector<std::uint8_t> flash = tovrak_test::ReadFileBytes(*image);
  flash.resize(kFlashBytes);
  tovrak_test::Setup().image_path = image->string();
  const BenchRun run = Run(BenchCompareImageProc, {}, flash);
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log, image->string() + "\n" + Repeat(k32, 7) + "=== sector 1 ===\n" +
                         Repeat(k32, 8) + "=== sector 2 ===\nmismatch count = 0\n");
  EXPECT_TRUE(run.descriptors_kept);
}

TEST_F(BenchProcTest, CompareWithShortFlashReadsSaysSoInsteadOfPassingForAMatch) {
  const std::string path = WriteImage(DataPages(40));
  tovrak_test::Setup().image_path = path;
  const BenchRun run = Run(BenchCompareImageProc, {"--short-read", "100"});
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log, path + "\nread is short\nmismatch count = 0\n");
  EXPECT_EQ(Frames(run.transcript), (std::vector<std::string>{"FRAME 03 0 0 0", "FRAME 99 0 0 0"}));
}

TEST_F(BenchProcTest, CompareWithoutImageOrWithAMissingOneOpensNoPort) {
  // No sim: a port open would fail and add its line.
  tovrak_test::Setup().port_name = (m_dir / "ttyGONE").string();
  BenchRun run = RunOn(BenchCompareImageProc);
  EXPECT_EQ(run.result, 1u);
  EXPECT_EQ(run.log, "Please select a firmware file\n");

  RecordingView second;
  const std::string missing = (m_dir / "none.rpd").string();
  tovrak_test::Setup().image_path = missing;
  EXPECT_EQ(tovrak_test::RunProc(&BenchCompareImageProc, second), 2u);
  EXPECT_EQ(second.Text(), "File not found: " + missing + "\n");
}

// ---- Erase, then dump or program --------------------------------------------------------

TEST_F(BenchProcTest, EraseDumpErasesWaitsTenSecondsAndDumpsTheBlankPage) {
  const BenchRun run = Run(BenchEraseDumpProc);
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log, "erasing flash..... wait 10sec\n" + Dump(std::vector<std::uint8_t>(kPage, 0xFF)));
  // One sleep of 10000 ms, the 10 seconds named in the log. It runs on the virtual clock, so the
  // test does not wait for it.
  EXPECT_EQ(m_clock.Sleeps(), (std::vector<std::int64_t>{10000}));
  EXPECT_EQ(Frames(run.transcript),
            (std::vector<std::string>{"FRAME C7 0 0 0", "FRAME 03 0 0 0", "FRAME 99 0 0 0"}));
  // The flash began with 600 pages of data, so finding every byte at FF shows that the erase
  // reached beyond the page that was dumped.
  EXPECT_EQ(run.flash, std::vector<std::uint8_t>(kFlashBytes, 0xFF));
}

TEST_F(BenchProcTest, EraseDumpAgainstASilentBridgeReportsAShortRead) {
  // Nothing confirms the erase here, yet the procedure still waits, tries the read and ends with
  // result 0.
  const BenchRun run = Run(BenchEraseDumpProc, {"--silent"});
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log, "erasing flash..... wait 10sec\nread is short\n" +
                         FormatText(FMT_NO_ANSWER_AFTER_CLOSING, run.port.c_str()));
}

TEST_F(BenchProcTest, EraseProgramDumpsBlanksThenThePageUnderTheAcknowledgement) {
  const BenchRun run = Run(BenchEraseProgramProc);
  EXPECT_EQ(run.result, 0u);
  // The acknowledgement lands in the buffer that held the outgoing page, so the second dump shows
  // 70 61 73 73 and then 04, 05 and so on.
  std::vector<std::uint8_t> after = Bytes0To255();
  std::copy_n("pass", 4, after.begin());
  EXPECT_EQ(run.log, "erasing flash..... wait 10sec\nreading blanks......\n" +
                         Dump(std::vector<std::uint8_t>(kPage, 0xFF)) + "writing ......\n" + Dump(after));
  // No read command follows the page block, so the second dump does not come from the flash. The
  // check of run.flash below shows that the stored page still begins 00 01 02 03.
  EXPECT_EQ(Frames(run.transcript),
            (std::vector<std::string>{"FRAME C7 0 0 0", "FRAME 03 0 0 0", "FRAME 02 0 0 0",
                                      "PAGE 0 0 trailer-ok", "FRAME 99 0 0 0"}));
  EXPECT_EQ(std::vector<std::uint8_t>(run.flash.begin(), run.flash.begin() + kPage), Bytes0To255());
  EXPECT_EQ(m_clock.Sleeps(), (std::vector<std::int64_t>{10000}));
}

TEST_F(BenchProcTest, EraseProgramRefusedSaysMismatchAndNoSecondDump) {
  // The simulator refuses sector 0, page 0. "mismatch" then takes the place of the second dump,
  // and the result remains 0.
  const BenchRun run = Run(BenchEraseProgramProc, {"--refuse", "0:0"});
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.log, "erasing flash..... wait 10sec\nreading blanks......\n" +
                         Dump(std::vector<std::uint8_t>(kPage, 0xFF)) + "writing ......\nmismatch\n");
}

TEST_F(BenchProcTest, EraseProgramShowsTheFillWhereTheBlankReadFellShort) {
  const BenchRun run = Run(BenchEraseProgramProc, {"--short-read", "100"});
  std::vector<std::uint8_t> seen(kPage, 0x01);
  std::fill_n(seen.begin(), 100, 0xFF);
  const std::string expected_start =
      "erasing flash..... wait 10sec\nreading blanks......\n" + Dump(seen) + "writing ......\n";
  // Compares the log up to the "writing" line and leaves open what follows it.
  EXPECT_EQ(run.log.substr(0, expected_start.size()), expected_start);
}

}  // namespace
