// tovraktool-cli bench erase-program in real time: the 10 s erase wait and every pause
// of the link, against the simulated bridge with byte timing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/bench_procs/bench_test_util.h"
#include "tests/support/support.h"

namespace {

using namespace benchtest;

TEST(BenchCliRealtimeTest, EraseProgramRunsThroughInRealTime) {
  tovrak_test::TempDir dir;
  tovrak_test::WriteFileBytes(dir / "flash.bin", DataFlash());
  auto sim = tovrak_test::SimProcess::Start(dir.Path(), {"--baud-timing"});
  // Fatal, unlike the checks below, because sim is dereferenced from here on.
  ASSERT_TRUE(sim);
  const auto run = tovrak_test::RunProgram(tovrak_test::CliBinary(),
                                           {"bench", "erase-program", "--port", sim->PortPath()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The expected second dump is the pattern with its first four bytes replaced by "pass"; the
  // flash check at the end uses the pattern unaltered, so the two expectations must not be merged.
  std::vector<std::uint8_t> after = Bytes0To255();
  std::copy_n("pass", 4, after.begin());
  EXPECT_EQ(run.out, "erasing flash..... wait 10sec\nreading blanks......\n" +
                         Dump(std::vector<std::uint8_t>(kPage, 0xFF)) + "writing ......\n" + Dump(after));
  // The lower bound fails if the 10 s erase wait is skipped or shortened; the upper one leaves 50
  // s for everything else.
  EXPECT_GE(run.elapsed, std::chrono::seconds(10));
  EXPECT_LT(run.elapsed, std::chrono::seconds(60));

  sim->Stop();
  // Starting from all 0xFF makes the comparison cover the whole flash: bytes beyond the pattern
  // must be blank.
  std::vector<std::uint8_t> expected(kFlashBytes, 0xFF);
  const auto programmed = Bytes0To255();
  std::copy(programmed.begin(), programmed.end(), expected.begin());
  EXPECT_EQ(sim->Flash(), expected);
}

}  // namespace
