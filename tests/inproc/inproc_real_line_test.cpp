// The flashing job against what real kits do, on the in-process bridge in virtual time:
// a board that resets as its port opens, modem lines another program left mixed, a
// firmware without echo, busy or refusing flash mode, a receive FIFO that loses what is
// sent while a page is programmed, a USB adapter's latency timer, an open that blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge-inproc/inproc_bridge.h"
#include "engine/bench.h"
#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "engine/platform/serial.h"
#include "engine/readback.h"
#include "engine/reset.h"
#include "tests/support/recording_view.h"
#include "tests/support/run_setup.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

constexpr int kPages = 12;

std::vector<std::uint8_t> Image() {
  std::vector<std::uint8_t> bytes(std::size_t(kPages) * PAGE_BYTES);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7 + i / PAGE_BYTES);
  tovrak_test::ShapeLikeRawImage(bytes);
  return bytes;
}

std::vector<std::uint8_t> FlashWith(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> flash(FLASH_BYTES, BLANK_BYTE);
  std::copy(image.begin(), image.end(), flash.begin());
  return flash;
}

std::size_t CountLines(const std::vector<inproc_bridge::TranscriptLine>& lines,
                       const std::string& prefix) {
  return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const auto& entry) {
    return entry.line.starts_with(prefix);
  }));
}

struct Case {
  const char* name;
  std::function<void(tovrak_sim::Config&, inproc_bridge::Adapter&)> set_up;
  unsigned result = RUN_OK;
  // Further checks of the run's outcome, log text and what the bridge heard.
  std::function<void(const tovrak_test::RecordingView&, const std::string& log,
                     const std::vector<inproc_bridge::TranscriptLine>&)>
      check = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void NoticeSaid(const std::vector<std::string>& notices, bool said) {
  const std::string start(FMT_LATENCY_NOTICE, std::string_view(FMT_LATENCY_NOTICE).find('%'));
  ASSERT_EQ(notices.size(), said ? 1u : 0u);
  if (said) {
    EXPECT_TRUE(notices[0].starts_with(start)) << notices[0];
  }
}

std::vector<Case> Cases() {
  using Config = tovrak_sim::Config;
  using Adapter = inproc_bridge::Adapter;
  return {
      // The board resets at the first byte: the first lines are lost while it boots, its
      // noise and "ready" come before the answers.
      {"BootNoise", [](Config& c, Adapter&) { c.faults.boot_noise_ms = tovrak_sim::kDefaultBootMs; }},
      {"LongBoot", [](Config& c, Adapter&) { c.faults.boot_noise_ms = 900; }},
      // Modem lines left mixed: RTS alone holds the chip in reset until the open sets both;
      // DTR alone from a running chip does nothing on its own.
      {"InheritedRtsAlone", [](Config&, Adapter& a) { a.inherited_rts = true; }, RUN_OK,
       [](const tovrak_test::RecordingView&, const std::string&, const auto& lines) {
         EXPECT_GE(inproc_bridge::ModemLineCalls(), 1);
         // The chip booted as the lines were set; nothing was sent before its boot
         // messages had ended and the line had been quiet for a while.
         ASSERT_GE(lines.size(), 2u);
         EXPECT_EQ(lines[0].line, "BOOT firmware");
         // The last piece of noise leaves the chip this long after the boot began;
         // transcript times are whole milliseconds.
         const double last_noise_ms =
             double(tovrak_sim::kBootNoiseBytes - tovrak_sim::kBootNoiseChunk) * tovrak_sim::kRomByteMs;
         EXPECT_GE(double(lines[1].at_ms - lines[0].at_ms), last_noise_ms + LINE_SETTLE_QUIET_MS - 1)
             << lines[1].line;
         // Dropped together at the close: equal lines, the chip keeps running.
         EXPECT_FALSE(inproc_bridge::Lines().dtr);
         EXPECT_FALSE(inproc_bridge::Lines().rts);
       }},
      {"InheritedDtrAlone", [](Config&, Adapter& a) { a.inherited_dtr = true; }},
      // Echo off (a modem prober's ATE0): the answer counts, echo goes back on once.
      {"NoEcho", [](Config& c, Adapter&) { c.faults.no_echo = tovrak_sim::Phase::kHandshake; },
       RUN_OK,
       [](const tovrak_test::RecordingView&, const std::string&, const auto& lines) {
         EXPECT_EQ(CountLines(lines, "AT ATE1"), 1u);
         EXPECT_TRUE(inproc_bridge::Bridge().Echoes());
       }},
      // Busy set-up lines are sent again.
      {"BusyTwice", [](Config& c, Adapter&) { c.faults.busy_lines = 2; }, RUN_OK,
       [](const tovrak_test::RecordingView&, const std::string&, const auto& lines) {
         EXPECT_EQ(CountLines(lines, "AT AT+CWSAP="), 3u);
         EXPECT_EQ(CountLines(lines, "AT AT+FLASH=t"), 1u);
       }},
      // Refused or busy to the end: the job stops before the erase frame.
      {"FlashModeRefused", [](Config& c, Adapter&) { c.faults.flash_refused = true; },
       RUN_PORT_ERROR,
       [](const tovrak_test::RecordingView& view, const std::string& log, const auto& lines) {
         EXPECT_TRUE(view.outcome.flash_mode_refused);
         EXPECT_FALSE(view.outcome.erase_frame_sent);
         EXPECT_EQ(CountLines(lines, "FRAME"), 0u);
         EXPECT_EQ(log, std::string(TXT_BEGIN) +
                            FormatText(FMT_FLASH_MODE_REFUSED, inproc_bridge::kBridgeDevice,
                                       TXT_ANSWER_ERROR) +
                            TXT_HELP_NO_BRIDGE);
       }},
      {"BusyToTheEnd", [](Config& c, Adapter&) { c.faults.busy_lines = 1000; }, RUN_PORT_ERROR,
       [](const tovrak_test::RecordingView& view, const std::string& log, const auto& lines) {
         EXPECT_TRUE(view.outcome.flash_mode_refused);
         EXPECT_EQ(CountLines(lines, "FRAME"), 0u);
         EXPECT_EQ(CountLines(lines, "AT AT+FLASH=t"), std::size_t(1 + BUSY_RETRIES));
         EXPECT_NE(log.find(FormatText(FMT_FLASH_MODE_REFUSED, inproc_bridge::kBridgeDevice,
                                       TXT_ANSWER_BUSY)),
                   std::string::npos)
             << log;
       }},
      // Nothing is sent while a page is programmed: nothing is lost.
      {"RxFifo", [](Config& c, Adapter&) { c.faults.rx_fifo = tovrak_sim::kDefaultRxFifo; },
       RUN_OK,
       [](const tovrak_test::RecordingView&, const std::string&, const auto& lines) {
         EXPECT_EQ(CountLines(lines, "LOST"), 0u);
       }},
      // A latency timer that low latency takes down is not worth a word; one that stays
      // is named once, before the erase.
      {"LatencyTimerLowered", [](Config&, Adapter& a) { a.latency_timer_ms = 16; }, RUN_OK,
       [](const tovrak_test::RecordingView& view, const std::string&, const auto&) {
         EXPECT_TRUE(view.outcome.low_latency);
         EXPECT_EQ(view.outcome.latency_timer_ms, 1);
         NoticeSaid(view.Notices(), false);
       }},
      {"LatencyTimerStays",
       [](Config&, Adapter& a) {
         a.latency_timer_ms = 16;
         a.low_latency_settable = false;
       },
       RUN_OK,
       [](const tovrak_test::RecordingView& view, const std::string&, const auto&) {
         EXPECT_FALSE(view.outcome.low_latency);
         EXPECT_EQ(view.outcome.latency_timer_ms, 16);
         NoticeSaid(view.Notices(), true);
       }},
      {"SlowOpen", [](Config&, Adapter& a) { a.open_ms = 20000; }},
  };
}

class RealLineTest : public ::testing::TestWithParam<Case>, protected tovrak_test::ImageFolder {
 protected:
  void SetUp() override {
    tovrak_test::Setup().Fresh();
    tovrak_test::Setup().port_name = inproc_bridge::kBridgeDevice;
  }
  void TearDown() override { tovrak_test::Setup().Fresh(); }

  unsigned Run(tovrak_test::RecordingView& view) {
    view.Append(TXT_BEGIN);
    const unsigned result = tovrak_test::RunProc(&FlashThreadProc, view);
    EXPECT_EQ(inproc_bridge::OpenPorts(), 0);
    return result;
  }
};

TEST_P(RealLineTest, JobMeetsIt) {
  const Case& c = GetParam();
  tovrak_sim::Config config;
  config.program_ms = 1.5;
  inproc_bridge::Adapter adapter;
  c.set_up(config, adapter);
  inproc_bridge::Reset(config, adapter);
  const std::vector<std::uint8_t> image = Image();
  tovrak_test::Setup().image_path = WriteImage(image);
  tovrak_test::RecordingView view;
  view.request.verify = true;

  EXPECT_EQ(Run(view), c.result) << view.Text();
  const auto lines = inproc_bridge::TakeTranscript();
  if (c.result == RUN_OK) {
    EXPECT_EQ(inproc_bridge::Bridge().Flash(), FlashWith(image));
    EXPECT_NE(view.Text().find(FormatText(FMT_CHECK_ALL_MATCH, kPages)), std::string::npos)
        << view.Text();
    EXPECT_FALSE(inproc_bridge::Bridge().InFlashMode());
  } else {
    EXPECT_EQ(inproc_bridge::Bridge().Flash(), std::vector<std::uint8_t>(FLASH_BYTES, BLANK_BYTE));
  }
  if (c.check) c.check(view, view.Text(), lines);
}

INSTANTIATE_TEST_SUITE_P(Conditions, RealLineTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop asked for while the open blocks gives the open up: the run ends then, as a
// stop and not as a port that failed, before a byte is sent and with no port left open
// (nor a backup).
TEST(RealLineStopTest, StopDuringASlowOpenSendsNothing) {
  const struct {
    const char* run;
    unsigned (*proc)(void*);
  } runs[] = {{"flash", FlashThreadProc},    {"verify", VerifyImageProc},
              {"read", ReadFlashProc},       {"reset", ResetBridgeProc},
              {"bench dump", BenchDumpPagesProc}, {"bench erase", BenchEraseDumpProc}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.run);
    tovrak_test::Setup().Fresh();
    inproc_bridge::Adapter adapter;
    adapter.open_ms = 20000;
    inproc_bridge::Reset(tovrak_sim::Config{}, adapter);
    tovrak_test::TempDir dir;
    std::vector<std::uint8_t> image = Image();
    tovrak_test::WriteFileBytes(dir / "image.rpd", image);
    tovrak_test::Setup().image_path = (dir / "image.rpd").string();
    tovrak_test::Setup().port_name = inproc_bridge::kBridgeDevice;
    inproc_bridge::SetAlarm(1000, [] { tovrak_test::Setup().stop.store(1); });
    tovrak_test::RecordingView view;
    view.request.out_path = (dir / "backup.rpd").string();

    EXPECT_EQ(tovrak_test::RunProc(r.proc, view), RUN_ABORTED);
    EXPECT_LT(inproc_bridge::VirtualNowMs(), 1000 + 2 * platform::OPEN_LOOK_MS);
    EXPECT_EQ(view.Text().find(FormatText(FMT_CANNOT_OPEN_PORT, inproc_bridge::kBridgeDevice)),
              std::string::npos)
        << view.Text();
    EXPECT_TRUE(inproc_bridge::TakeTranscript().empty());
    EXPECT_FALSE(view.outcome.erase_frame_sent);
    EXPECT_EQ(inproc_bridge::OpenPorts(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "backup.rpd"));
    tovrak_test::Setup().Fresh();
  }
}

}  // namespace
