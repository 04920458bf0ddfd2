// The doctor (engine/doctor.h) against the in-process bridge in virtual time: what a real
// line brings (modem lines another program left, a latency timer that stays, an open that
// blocks, a board that resets), a bridge left in flash mode, the page read and its
// failures, and a stop at each step. The desktop's facts come from an empty tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge-inproc/inproc_bridge.h"
#include "engine/constants.h"
#include "engine/doctor.h"
#include "engine/job_state.h"
#include "engine/procedures.h"
#include "engine/serial_link.h"
#include "tests/support/recording_view.h"
#include "tests/support/run_setup.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using Lines = std::vector<inproc_bridge::TranscriptLine>;

const DoctorCheck* Find(const DoctorReport& report, DoctorCheckKind kind) {
  for (const DoctorCheck& check : report.checks)
    if (check.kind == kind) return &check;
  return nullptr;
}

std::size_t CountLines(const Lines& lines, const std::string& prefix) {
  return std::size_t(std::count_if(lines.begin(), lines.end(),
                                   [&](const auto& entry) { return entry.line.starts_with(prefix); }));
}

// A run that died in flash mode left the bridge there: "AT+FLASH=t", then the port closed.
void LeaveInFlashMode() {
  const HANDLE port = OpenBridgePort(inproc_bridge::kBridgeDevice);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  AtExchange(BridgeLink{.port = port}, AT_FLASH_MODE, sizeof AT_FLASH_MODE - 1);
  platform::ClosePort(port);
  ASSERT_TRUE(inproc_bridge::Bridge().InFlashMode());
  inproc_bridge::TakeTranscript();
}

struct Expected {
  DoctorCheckKind kind;
  CheckVerdict verdict;
  std::string detail;  // "" : not looked at; ending in "*": the detail begins so
};

struct Case {
  const char* name;
  std::function<void(tovrak_sim::Config&, inproc_bridge::Adapter&)> set_up;
  bool read_page = false;
  unsigned result = RUN_OK;
  std::vector<Expected> expected = {};
  std::function<void()> before = {};
  std::function<void(const tovrak_test::RecordingView&, const Lines&)> check = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  using Config = tovrak_sim::Config;
  using Adapter = inproc_bridge::Adapter;
  using K = DoctorCheckKind;
  using V = CheckVerdict;
  const auto nothing = [](Config&, Adapter&) {};
  return {
      // RTS alone held the chip in reset: it boots as the open sets both lines, and its
      // boot messages and "ready" come before the answer: all but the piece the open's
      // purge dropped, as the line settled and in the first replies.
      {"InheritedRtsAlone", [](Config&, Adapter& a) { a.inherited_rts = true; }, false, RUN_OK,
       {{K::Bridge, V::Passed,
         "answers AT with its echo, after " +
             std::to_string(tovrak_sim::kBootNoiseBytes - tovrak_sim::kBootNoiseChunk +
                            std::strlen(tovrak_sim::kReadyLine)) +
             " bytes of other output (the boot messages and \"ready\" of a board that resets as its "
             "port opens)"}},
       {},
       [](const tovrak_test::RecordingView&, const Lines& lines) {
         ASSERT_FALSE(lines.empty());
         EXPECT_EQ(lines[0].line, "BOOT firmware");
       }},
      {"InheritedDtrAlone", [](Config&, Adapter& a) { a.inherited_dtr = true; }, false, RUN_OK,
       {{K::Bridge, V::Passed, "answers AT with its echo"}}},
      {"LatencyTimerLowered", [](Config&, Adapter& a) { a.latency_timer_ms = 16; }, false, RUN_OK,
       {{K::LatencyTimer, V::Passed, "1 ms (low latency set)"}},
       {},
       [](const tovrak_test::RecordingView& view, const Lines&) {
         EXPECT_TRUE(view.outcome.low_latency);
         EXPECT_EQ(view.outcome.latency_timer_ms, 1);
       }},
      // A timer that stays slows every answer but breaks nothing: a fact with its remedy.
      {"LatencyTimerStays",
       [](Config&, Adapter& a) {
         a.latency_timer_ms = 16;
         a.low_latency_settable = false;
       },
       false, RUN_OK,
       {{K::LatencyTimer, V::Noted, "16 ms, and low latency could not be set: every answer waits for its tick"}},
       {},
       [](const tovrak_test::RecordingView& view, const Lines&) {
         EXPECT_EQ(Find(view.outcome.doctor, DoctorCheckKind::LatencyTimer)->fix,
                   platform::LatencyTimerHint(inproc_bridge::kBridgeDevice));
       }},
      {"SlowOpen", [](Config&, Adapter& a) { a.open_ms = 20000; }, false, RUN_OK,
       {{K::Port, V::Passed, "opens"}, {K::Bridge, V::Passed, "answers AT with its echo"}}},
      {"NoEcho", [](Config& c, Adapter&) { c.faults.no_echo = tovrak_sim::Phase::kHandshake; }, false,
       RUN_OK, {{K::Bridge, V::Passed, "answers AT without its echo*"}},
       {},
       [](const tovrak_test::RecordingView&, const Lines&) { EXPECT_TRUE(inproc_bridge::Bridge().Echoes()); }},
      {"LeftInFlashMode", nothing, false, RUN_OK,
       {{K::Bridge, V::Passed, "answers AT with its echo, once taken out of flash mode"},
        {K::FlashMode, V::Passed, "it was in flash mode (an interrupted run leaves it there): taken out"}},
       LeaveInFlashMode,
       [](const tovrak_test::RecordingView&, const Lines& lines) {
         EXPECT_EQ(CountLines(lines, "FRAME 99 0 0 0"), 1u);
       }},
      // Answers that are no answer: the closing sequence is tried, in vain.
      {"Garbage", [](Config& c, Adapter&) { c.faults.garbage = tovrak_sim::Phase::kHandshake; }, false,
       DOCTOR_BRIDGE_PROBLEM,
       {{K::Bridge, V::Failed, "no answer to AT (only other bytes came: *"},
        {K::FlashMode, V::Failed, "it does not answer after the closing sequence either: it was not left in flash mode"},
        {K::Firmware, V::Skipped, TXT_NOT_REACHED_BRIDGE},
        {K::PageRead, V::Skipped, TXT_NOT_REACHED_BRIDGE}},
       {},
       [](const tovrak_test::RecordingView&, const Lines& lines) {
         // A bridge in AT mode takes the fill and the closing frame into the line its next
         // "AT" ends: both attempts of the closing sequence, and the whole greeting (the
         // first "AT" and every one more) before them and after them.
         EXPECT_EQ(CountLines(lines, "AT \\xFF\\xFF"), std::size_t(CLOSING_ATTEMPTS));
         EXPECT_EQ(CountLines(lines, "AT AT"), std::size_t(2 * (1 + HANDSHAKE_EXTRA_PINGS) +
                                                           CLOSING_ATTEMPTS * (CLOSING_PINGS - 1)));
       }},
      {"ReadPageOfAFlashWithData", nothing, true, RUN_OK,
       {{K::PageRead, V::Passed,
         "flash mode entered, page 0 of sector 0 read twice (the same 256 bytes, not blank), flash "
         "mode left and AT answered again; nothing was written"}},
       [] {
         for (std::size_t i = 0; i < PAGE_BYTES; ++i) inproc_bridge::Bridge().Flash()[i] = std::uint8_t(i);
       },
       [](const tovrak_test::RecordingView&, const Lines& lines) {
         EXPECT_EQ(CountLines(lines, "FRAME 03 0 0 0"), 2u);
         EXPECT_EQ(CountLines(lines, "FRAME 02"), 0u);
         EXPECT_EQ(CountLines(lines, "FRAME C7"), 0u);
         EXPECT_EQ(inproc_bridge::Bridge().Flash()[PAGE_BYTES - 1], std::uint8_t(PAGE_BYTES - 1));
       }},
      // Nothing is sent while the bridge is busy with a page: nothing is lost.
      {"ReadPageBehindASmallFifo", [](Config& c, Adapter&) { c.faults.rx_fifo = tovrak_sim::kDefaultRxFifo; },
       true, RUN_OK, {{K::PageRead, V::Passed, "flash mode entered*"}},
       {},
       [](const tovrak_test::RecordingView&, const Lines& lines) { EXPECT_EQ(CountLines(lines, "LOST"), 0u); }},
      {"ShortRead", [](Config& c, Adapter&) { c.faults.short_read = 100; }, true, DOCTOR_BRIDGE_PROBLEM,
       {{K::PageRead, V::Failed, "page 0 of sector 0 came back with 100 of 256 bytes"}}},
      {"SecondReadShort",
       [](Config& c, Adapter&) {
         c.faults.short_read = 100;
         c.faults.short_read_after = 1;
       },
       true, DOCTOR_BRIDGE_PROBLEM,
       {{K::PageRead, V::Failed, "the second read of page 0 of sector 0 came back with 100 of 256 bytes"}}},
      {"FlashModeRefused", [](Config& c, Adapter&) { c.faults.flash_refused = true; }, true,
       DOCTOR_BRIDGE_PROBLEM,
       {{K::PageRead, V::Failed, "the bridge refused flash mode: it answered ERROR to AT+FLASH=t"}},
       {},
       [](const tovrak_test::RecordingView& view, const Lines&) { EXPECT_TRUE(view.outcome.flash_mode_refused); }},
      {"BusyToTheEnd", [](Config& c, Adapter&) { c.faults.busy_lines = 1000; }, true, DOCTOR_BRIDGE_PROBLEM,
       {{K::PageRead, V::Failed, "the bridge refused flash mode: it answered busy to AT+FLASH=t"}}},
      // The answer to AT+GMR (the second AT line) comes after the doctor stopped waiting.
      {"FirmwareAnswersLate",
       [](Config& c, Adapter&) {
         c.faults.late_line = 2;
         c.faults.late_ms = FIRMWARE_REPLY_WAIT_MS + 500;
       },
       false, RUN_OK, {{K::Firmware, V::Noted, "no answer to AT+GMR"}}},
      // The answer to AT+FLASH=t (the sixth: AT, AT+GMR, two AT, AT+CWSAP?) comes after the
      // entry stopped waiting for it, in front of the page.
      {"FlashModeAnswersLate",
       [](Config& c, Adapter&) {
         c.faults.late_line = 6;
         c.faults.late_ms = FLASH_MODE_REPLY_WAIT_MS + 500;
       },
       true, DOCTOR_BRIDGE_PROBLEM,
       {{K::PageRead, V::Failed,
         "more bytes came than were asked for by the first read: the line or the bridge adds bytes"}},
       {},
       [](const tovrak_test::RecordingView&, const Lines& lines) {
         ASSERT_EQ(CountLines(lines, "AT AT+FLASH=t"), 1u);
       }},
  };
}

class DoctorInproc : public ::testing::Test {
 protected:
  void SetUp() override {
    tovrak_test::Setup().Fresh();
    tovrak_test::Setup().port_name = inproc_bridge::kBridgeDevice;
  }
  void TearDown() override { tovrak_test::Setup().Fresh(); }

  unsigned Run(tovrak_test::RecordingView& view, bool read_page) {
    view.request.kind = RunKind::Doctor;
    view.request.read_page = read_page;
    view.request.desktop_root = m_root.Path().string();
    const unsigned result = tovrak_test::RunProc(ProcedureFor(RunKind::Doctor), view);
    EXPECT_EQ(inproc_bridge::OpenPorts(), 0);
    // Whatever the doctor found, it leaves the bridge in AT mode.
    EXPECT_FALSE(inproc_bridge::Bridge().InFlashMode());
    return result;
  }

  tovrak_test::TempDir m_root;
};

class DoctorMeetsTheLine : public DoctorInproc, public ::testing::WithParamInterface<Case> {};

TEST_P(DoctorMeetsTheLine, AndSaysWhatItFound) {
  const Case& c = GetParam();
  tovrak_sim::Config config;
  inproc_bridge::Adapter adapter;
  c.set_up(config, adapter);
  inproc_bridge::Reset(config, adapter);
  if (c.before) c.before();
  tovrak_test::RecordingView view;

  EXPECT_EQ(Run(view, c.read_page), c.result) << view.Text();
  const DoctorReport& report = view.outcome.doctor;
  for (const Expected& e : c.expected) {
    const DoctorCheck* check = Find(report, e.kind);
    ASSERT_NE(check, nullptr) << DoctorCheckId(e.kind);
    EXPECT_EQ(check->verdict, e.verdict) << DoctorLine(*check);
    EXPECT_EQ(check->port, inproc_bridge::kBridgeDevice);
    if (e.detail.ends_with("*")) {
      EXPECT_TRUE(check->detail.starts_with(e.detail.substr(0, e.detail.size() - 1))) << check->detail;
    } else if (!e.detail.empty()) {
      EXPECT_EQ(check->detail, e.detail);
    }
    // A check that fails says what to do.
    EXPECT_EQ(check->verdict == CheckVerdict::Failed, !check->fix.empty() && e.verdict == CheckVerdict::Failed)
        << DoctorLine(*check);
  }
  // Every check in chain order, each once; the log view holds their lines and the verdict.
  ASSERT_EQ(report.checks.size(), std::size_t(DoctorCheckKind::PageRead) + 1);
  std::vector<std::string> expected_appends;
  for (std::size_t i = 0; i < report.checks.size(); ++i) {
    EXPECT_EQ(report.checks[i].kind, DoctorCheckKind(i));
    expected_appends.push_back(DoctorLine(report.checks[i]));
  }
  expected_appends.push_back(report.verdict);
  EXPECT_EQ(view.Appends(), expected_appends);
  const std::string port = inproc_bridge::kBridgeDevice;
  EXPECT_EQ(report.port, port);
  if (c.result == RUN_OK) {
    EXPECT_EQ(report.verdict, "Verdict: every check passed: the bridge answers on " + port + "\n");
  } else {
    const DoctorCheck* failed = nullptr;
    for (const DoctorCheck& check : report.checks)
      if (!failed && check.verdict == CheckVerdict::Failed) failed = &check;
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(report.verdict, "Verdict: the chain breaks at the bridge (" + DoctorHeading(*failed) + ")\n");
  }
  if (c.check) c.check(view, inproc_bridge::TakeTranscript());
}

INSTANTIATE_TEST_SUITE_P(RealLine, DoctorMeetsTheLine, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The virtual time at which the bridge heard the first line that begins with `prefix`.
std::int64_t HeardAt(const Lines& lines, const std::string& prefix) {
  for (const auto& entry : lines)
    if (entry.line.starts_with(prefix)) return entry.at_ms;
  ADD_FAILURE() << "never heard: " << prefix;
  return 0;
}

// A stop ends the checks at the next step that talks to the bridge, and a bridge the
// doctor took into flash mode is taken out first. Virtual time is the same on every run,
// so a first run says when each step comes.
TEST_F(DoctorInproc, AStopEndsTheChecksAndLeavesTheBridgeInAtMode) {
  tovrak_sim::Config silent;
  silent.faults.silent = tovrak_sim::Phase::kHandshake;
  inproc_bridge::Adapter slow_open;
  slow_open.open_ms = 100;
  constexpr std::int64_t BEFORE_THE_RUN = -1;
  const struct {
    const char* what;
    tovrak_sim::Config config;
    inproc_bridge::Adapter adapter;
    const char* after_line;  // the stop comes 1 ms after the bridge heard it (a first run says when)
    std::int64_t at_ms;      // ... or then, without such a line
    const char* never_heard;  // what the bridge must not hear after the stop
    std::size_t checks;       // the checks made
  } cases[] = {
      // Nothing is opened: the machine's checks only.
      {"before the run", {}, {}, nullptr, BEFORE_THE_RUN, "AT", 2},
      // The open is given up: no verdict on the port, and no "AT".
      {"while the port opens", {}, slow_open, nullptr, 50, "AT", 2},
      // No closing sequence after the stop, and no verdict on the bridge.
      {"before a silent bridge is taken out of flash mode", silent, {}, nullptr, 1, "FRAME 99", 5},
      // The firmware's answer is read whole; flash mode is never entered.
      {"before the page read", {}, {}, "AT AT+GMR", 0, "AT AT+FLASH=t", 8},
      // The page read goes to its end: the bridge leaves flash mode.
      {"during the page read", {}, {}, "AT AT+FLASH=t", 0, nullptr, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tovrak_test::Setup().stop.store(0);  // the stop's owner puts it back, not the run
    std::int64_t stop_at = c.at_ms;
    if (c.after_line) {
      inproc_bridge::Reset(c.config, c.adapter);
      tovrak_test::RecordingView first;
      Run(first, true);
      stop_at = HeardAt(inproc_bridge::TakeTranscript(), c.after_line) + 1;
    }
    inproc_bridge::Reset(c.config, c.adapter);
    if (stop_at == BEFORE_THE_RUN) {
      tovrak_test::Setup().stop.store(1);
    } else {
      inproc_bridge::SetAlarm(stop_at, [] { tovrak_test::Setup().stop.store(1); });
    }
    tovrak_test::RecordingView view;
    EXPECT_EQ(Run(view, true), RUN_ABORTED) << view.Text();
    EXPECT_EQ(view.outcome.doctor.checks.size(), c.checks) << view.Text();
    EXPECT_EQ(view.outcome.doctor.verdict, TXT_DOCTOR_STOPPED);
    EXPECT_EQ(view.Appends().back(), TXT_DOCTOR_STOPPED);
    const Lines lines = inproc_bridge::TakeTranscript();
    if (c.never_heard) {
      EXPECT_EQ(CountLines(lines, c.never_heard), 0u);
    }
  }
}

// Another opener holds the port: nothing reaches the bridge, and the fault is this
// computer's.
TEST_F(DoctorInproc, APortHeldElsewhereIsAProblemOfThisComputer) {
  inproc_bridge::Reset({});
  const HANDLE held = OpenBridgePort(inproc_bridge::kBridgeDevice);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  inproc_bridge::TakeTranscript();
  tovrak_test::RecordingView view;
  view.request.kind = RunKind::Doctor;
  view.request.desktop_root = m_root.Path().string();
  EXPECT_EQ(tovrak_test::RunProc(&DoctorProc, view), DOCTOR_COMPUTER_PROBLEM);
  platform::ClosePort(held);
  const DoctorCheck* port = Find(view.outcome.doctor, DoctorCheckKind::Port);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->verdict, CheckVerdict::Failed);
  // The system shows no process for it: the holder goes unnamed.
  EXPECT_EQ(port->detail, "held by another program");
  EXPECT_EQ(port->fix, TXT_FIX_CLOSE_HOLDER);
  EXPECT_EQ(view.outcome.doctor.verdict, "Verdict: the chain breaks on this computer (port on " +
                                             std::string(inproc_bridge::kBridgeDevice) + ")\n");
  EXPECT_TRUE(inproc_bridge::TakeTranscript().empty());
}

// Two reads of one page that differ: the path loses or changes bytes, whatever each read
// brought. The page changes between them (the adapter's timer spaces them out).
TEST_F(DoctorInproc, TwoReadsOfThePageThatDifferBreakThePath) {
  inproc_bridge::Adapter adapter;
  adapter.latency_timer_ms = 16;
  adapter.low_latency_settable = false;
  inproc_bridge::Reset({}, adapter);
  tovrak_test::RecordingView first;
  ASSERT_EQ(Run(first, true), RUN_OK) << first.Text();
  const Lines lines = inproc_bridge::TakeTranscript();
  const std::int64_t first_read = HeardAt(lines, "FRAME 03 0 0 0");
  std::int64_t second_read = 0;
  for (const auto& entry : lines)
    if (entry.line == "FRAME 03 0 0 0") second_read = entry.at_ms;
  ASSERT_GT(second_read, first_read + 1);

  inproc_bridge::Reset({}, adapter);
  inproc_bridge::SetAlarm(first_read + 1, [] { inproc_bridge::Bridge().Flash()[0] ^= 0x01; });
  tovrak_test::RecordingView view;
  EXPECT_EQ(Run(view, true), DOCTOR_BRIDGE_PROBLEM) << view.Text();
  const DoctorCheck* read = Find(view.outcome.doctor, DoctorCheckKind::PageRead);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->verdict, CheckVerdict::Failed);
  EXPECT_EQ(read->detail, "two reads of page 0 of sector 0 differ: the line or the bridge loses or changes bytes");
}

}  // namespace
