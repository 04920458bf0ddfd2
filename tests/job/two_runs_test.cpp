// Two flashing jobs at once in one process, each on a simulated bridge of its own and
// each with its own front end (view, request, context, outcome) and its own stop: what
// one run is given, told and reports stays with that run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/job_state.h"
#include "engine/result.h"
#include "engine/run_context.h"
#include "engine/trace.h"
#include "tests/job/job_test_support.h"
#include "tests/support/recording_view.h"
#include "tests/support/support.h"
#include "tests/support/virtual_clock.h"

namespace {

using namespace tovrak;

// Everything one run owns: its front end, the lines of its wire trace, its stop flag
// and its clock.
struct OwnRun {
  tovrak_test::RecordingView view{TXT_BEGIN};
  WireTrace trace;
  std::mutex mutex;
  std::vector<std::string> wire;  // the trace's lines as a person reads them, without their time
  std::atomic<std::uint8_t> stop{0};
  tovrak_test::VirtualClock clock;
  unsigned result = 99;

  std::vector<std::string> Wire() {
    std::lock_guard<std::mutex> lock(mutex);
    return wire;
  }
};

std::size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t count = 0;
  for (const std::string& line : lines) count += line.rfind(start, 0) == 0;
  return count;
}

// One run is stopped by its own flag in the middle of its page loop: it ends stopped,
// with its bridge out of flash mode, while the other writes the whole image; each log
// and each trace holds only its own run.
TEST(TwoRunsTest, EachRunHasItsOwnBridgeLogAndStop) {
  constexpr int kPages = 40;
  constexpr int kStopAfter = 5;  // pages shown before the first run's stop is set
  tovrak_test::TempDir dir;
  const std::vector<std::uint8_t> image = jobtest::DataPages(0, kPages);
  const std::string image_path = (dir / "image.rpd").string();
  tovrak_test::WriteFileBytes(image_path, image);
  std::optional<tovrak_test::SimProcess> sims[2];
  for (int i = 0; i < 2; ++i) {
    const auto folder = dir / ("bridge" + std::to_string(i));
    std::filesystem::create_directories(folder);
    sims[i] = tovrak_test::SimProcess::Start(folder);
    ASSERT_TRUE(sims[i]) << "the simulated bridge did not start";
  }

  OwnRun runs[2];
  for (int i = 0; i < 2; ++i) {
    OwnRun& run = runs[i];
    run.trace.OnReadableLine([&run](const std::string& line) {
      // "  0.212 > AT+FLASH=t": the seconds, then what went over the line.
      const std::size_t time = line.find_first_not_of(' ');
      const std::size_t text = line.find(' ', time == std::string::npos ? 0 : time);
      std::lock_guard<std::mutex> lock(run.mutex);
      run.wire.push_back(text == std::string::npos ? line : line.substr(text + 1));
    });
    run.view.request = {.kind = RunKind::Flash, .trace = &run.trace};
    run.view.context = {.image_path = image_path,
                        .port_name = sims[i]->PortPath(),
                        .stop = StopToken(run.stop),
                        .clock = &run.clock};
  }
  int pages_shown = 0;  // on the first run's thread only
  runs[0].view.on_replace = [&](const std::string& text) {
    if (text.rfind("Flashing", 0) == 0 && ++pages_shown == kStopAfter) runs[0].stop.store(1);
  };
  {
    std::jthread first([&] { runs[0].result = FlashThreadProc(static_cast<FrontEnd*>(&runs[0].view)); });
    std::jthread second([&] { runs[1].result = FlashThreadProc(static_cast<FrontEnd*>(&runs[1].view)); });
  }
  std::vector<std::string> transcripts[2];
  for (int i = 0; i < 2; ++i) {
    sims[i]->Stop();
    transcripts[i] = sims[i]->Transcript();
  }

  // The stopped run: the pages up to its stop, then the closing frame and "AT".
  EXPECT_EQ(runs[0].result, RUN_ABORTED);
  const std::vector<std::string> sent = jobtest::FramePositions(transcripts[0], "02");
  EXPECT_GE(sent.size(), std::size_t(kStopAfter));
  EXPECT_LT(sent.size(), std::size_t(kPages));
  ASSERT_GE(transcripts[0].size(), 2u);
  EXPECT_EQ(transcripts[0][transcripts[0].size() - 2].rfind("FRAME 99 ", 0), 0u);
  EXPECT_EQ(transcripts[0].back(), "AT AT");
  EXPECT_FALSE(runs[0].view.outcome.image_written);
  EXPECT_FALSE(sims[0]->Flash() == jobtest::AsFlash(image));

  // The other run did not see that stop: every page, the flash holds the image.
  EXPECT_EQ(runs[1].result, RUN_OK);
  EXPECT_EQ(jobtest::FramePositions(transcripts[1], "02").size(), std::size_t(kPages));
  ASSERT_GE(transcripts[1].size(), 2u);
  EXPECT_EQ(transcripts[1].back(), "AT AT");
  EXPECT_TRUE(runs[1].view.outcome.image_written);
  EXPECT_TRUE(sims[1]->Flash() == jobtest::AsFlash(image));

  // Each log says how its own run ended, and each trace holds its own port's exchanges.
  EXPECT_EQ(runs[0].view.Text().find("100.00% complete"), std::string::npos) << runs[0].view.Text();
  EXPECT_NE(runs[1].view.Text().find("100.00% complete"), std::string::npos) << runs[1].view.Text();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(sims[i]->PortPath());
    const std::vector<std::string> wire = runs[i].Wire();
    const auto opened = std::find_if(wire.begin(), wire.end(), [](const std::string& line) {
      return line.rfind("# opened ", 0) == 0;
    });
    ASSERT_NE(opened, wire.end());
    EXPECT_EQ(opened->rfind("# opened " + sims[i]->PortPath() + " ", 0), 0u) << *opened;
    EXPECT_EQ(CountStartingWith(wire, "# opened "), 1u);
    EXPECT_EQ(CountStartingWith(wire, "> frame 02 "),
              jobtest::FramePositions(transcripts[i], "02").size());
  }
}

}  // namespace
