// `flash` end to end in real time: the flashing job and, in its own flash-mode
// session, the check of what it wrote.
#include <gtest/gtest.h>

#include <string>

#include "tests/readback/readback_fixture.h"
#include "tests/support/support.h"

using namespace readback_test;

namespace {

TEST(FlashVerify, RealImageWrittenThenCheckedInOneSession) {
  const auto fixture = tovrak_test::RealFixture("cyclone3-b.rpd");
  if (!fixture) GTEST_SKIP() << "real fixture cyclone3-b.rpd is missing";
  tovrak_test::TempDir sim_dir;
  auto sim = tovrak_test::SimProcess::Start(sim_dir.Path());
  ASSERT_TRUE(sim);

  const auto run = RunCli({"flash", "--verify", "--port", sim->PortPath(), fixture->string()});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  // 510856 bytes: 1995 full pages and a partial one.
  // The request to power the gadget down comes once, last, after the check.
  EXPECT_TRUE(run.out.ends_with("100.00% complete\nAll 1996 pages match\n"
                                "Pls power-down the gadget for the next step.\n"))
      << run.out;
  EXPECT_EQ(run.out.find("power-down"), run.out.rfind("power-down")) << run.out;
  EXPECT_EQ(sim->Flash(), FlashHolding(tovrak_test::ReadFileBytes(*fixture)));

  sim->Stop();
  const auto lines = sim->Transcript();
  // Every page of the image read back by the check, and the 9 pages that show the erase
  // was done.
  EXPECT_EQ(CountTranscript(lines, "FRAME 03 "), 1996u + 9u);
  // One session: flash mode entered once, left once, after the last page read back.
  EXPECT_EQ(CountTranscript(lines, "AT AT+FLASH=t"), 1u);
  EXPECT_EQ(CountTranscript(lines, "FRAME 99 "), 1u);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "FRAME 03 7 203 0");
  EXPECT_EQ(lines[lines.size() - 2], "FRAME 99 7 204 0");
}

}  // namespace
