// The in-process bridge's kit, through the platform functions the engine calls, on the
// virtual clock: the board's auto-reset circuit behind DTR and RTS, the input a busy
// bridge loses, the adapter's USB packets and its latency timer, and an open that
// blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge-inproc/inproc_bridge.h"
#include "engine/constants.h"
#include "engine/frames.h"
#include "engine/platform/serial.h"
#include "engine/platform/timing.h"

using namespace tovrak;

namespace {

using inproc_bridge::Adapter;
using inproc_bridge::ModemLines;

constexpr std::size_t kUsbPacket = 62;
const std::string kAtAnswer = "AT\r\r\n\r\nOK\r\n";  // echo, then the answer

std::vector<std::string> Lines(const std::vector<inproc_bridge::TranscriptLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& entry : lines) texts.push_back(entry.line);
  return texts;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class InprocBridgeTest : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }

  void Open(const tovrak_sim::Config& config = {}, const Adapter& adapter = {}) {
    inproc_bridge::Reset(config, adapter);
    Reopen();
  }
  void Reopen() {
    int code = -1;
    m_port = platform::OpenExclusive(inproc_bridge::kBridgeDevice, &code);
    ASSERT_NE(m_port, INVALID_HANDLE_VALUE);
    ASSERT_EQ(code, 0);
  }
  void Close() {
    if (m_port != INVALID_HANDLE_VALUE) platform::ClosePort(m_port);
    m_port = INVALID_HANDLE_VALUE;
  }
  void Send(const std::string& text) {
    ASSERT_TRUE(platform::WriteWithTimeout(
        m_port, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void SendBytes(const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(platform::WriteWithTimeout(m_port, bytes.data(), bytes.size()));
  }
  // All that becomes readable within `ms` of virtual time from now.
  std::string ReceiveFor(std::int64_t ms) {
    std::string got;
    const std::int64_t end = inproc_bridge::VirtualNowMs() + ms;
    for (std::int64_t left = ms; left > 0; left = end - inproc_bridge::VirtualNowMs()) {
      if (!platform::WaitForInput(m_port, 1, int(left))) break;
      std::uint8_t buffer[512];
      const std::size_t n = platform::ReadWithTimeouts(
          m_port, buffer, std::min(sizeof buffer, platform::InputQueued(m_port)));
      got.append(reinterpret_cast<const char*>(buffer), n);
    }
    return got;
  }
  // When the first byte from now becomes readable (virtual ms), or -1 within `ms`.
  std::int64_t FirstByteAt(int ms) {
    return platform::WaitForInput(m_port, 1, ms) ? inproc_bridge::VirtualNowMs() : -1;
  }
  HANDLE m_port = INVALID_HANDLE_VALUE;
};

// ---- The auto-reset circuit ------------------------------------------------------------

enum class Chip {
  Runs,        // answers at once, never rebooted
  Boots,       // boot noise, "ready" after the boot time, then answers
  HeldInReset, // hears and says nothing
  RomLoader,   // boot noise, then says nothing
};

struct LinesCase {
  const char* name;
  ModemLines inherited;
  std::vector<ModemLines> set;  // SetModemLines calls, in order
  Chip chip;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class AutoResetTest : public InprocBridgeTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(AutoResetTest, TheChipFollowsEnAndGpio0) {
  const LinesCase& c = GetParam();
  Adapter adapter;
  adapter.inherited_dtr = c.inherited.dtr;
  adapter.inherited_rts = c.inherited.rts;
  Open({}, adapter);
  platform::SleepMs(10);
  for (const ModemLines& lines : c.set) EXPECT_TRUE(platform::SetModemLines(m_port, lines.dtr, lines.rts));
  const ModemLines last = c.set.empty() ? c.inherited : c.set.back();
  EXPECT_EQ(inproc_bridge::Lines().dtr, last.dtr);
  EXPECT_EQ(inproc_bridge::Lines().rts, last.rts);
  EXPECT_EQ(inproc_bridge::ModemLineCalls(), int(c.set.size()));

  // A line sent at once: lost while the chip boots or is held, answered by a running one.
  Send(AT_PING);
  const std::string first = ReceiveFor(1000);
  Send(AT_PING);
  const std::string second = ReceiveFor(1000);
  const std::vector<std::string> transcript = Lines(inproc_bridge::TakeTranscript());
  const std::string noise_and_ready =
      std::string(tovrak_sim::kBootNoiseBytes, '?') + tovrak_sim::kReadyLine;
  switch (c.chip) {
    case Chip::Runs:
      EXPECT_EQ(first, kAtAnswer);
      EXPECT_EQ(second, kAtAnswer);
      EXPECT_FALSE(Has(transcript, "BOOT firmware"));
      break;
    case Chip::Boots:
      // At least the noise of this boot (a ROM loader's before it has left already).
      EXPECT_GE(first.size(), noise_and_ready.size()) << first;
      EXPECT_TRUE(first.ends_with(tovrak_sim::kReadyLine)) << first;
      EXPECT_EQ(second, kAtAnswer);
      EXPECT_TRUE(Has(transcript, "BOOT firmware"));
      EXPECT_TRUE(Has(transcript, "LOST 4"));
      break;
    case Chip::HeldInReset:
      EXPECT_EQ(first, "");
      EXPECT_EQ(second, "");
      EXPECT_EQ(transcript, (std::vector<std::string>{"LOST 4", "LOST 4"}));
      break;
    case Chip::RomLoader:
      EXPECT_EQ(first.size(), tovrak_sim::kBootNoiseBytes);
      EXPECT_EQ(second, "");
      EXPECT_TRUE(Has(transcript, "BOOT rom-loader"));
      EXPECT_TRUE(inproc_bridge::Bridge().InRomLoader());
      break;
  }
}

constexpr ModemLines kNone{false, false};
constexpr ModemLines kBoth{true, true};
constexpr ModemLines kDtr{true, false};  // GPIO0 low
constexpr ModemLines kRts{false, true};  // EN low

INSTANTIATE_TEST_SUITE_P(
    Lines, AutoResetTest,
    ::testing::Values(
        LinesCase{"NoneLeftNoneSet", kNone, {}, Chip::Runs},
        LinesCase{"NoneLeftBothSet", kNone, {kBoth}, Chip::Runs},
        LinesCase{"BothLeftNoneSet", kBoth, {kNone}, Chip::Runs},
        LinesCase{"DtrAloneLeft", kDtr, {}, Chip::Runs},
        LinesCase{"DtrAloneSetOnARunningChip", kNone, {kDtr}, Chip::Runs},
        LinesCase{"DtrAloneLeftBothSet", kDtr, {kBoth}, Chip::Runs},
        LinesCase{"RtsAloneLeft", kRts, {}, Chip::HeldInReset},
        LinesCase{"RtsAloneLeftRtsAloneSet", kRts, {kRts}, Chip::HeldInReset},
        LinesCase{"RtsAloneSet", kBoth, {kRts}, Chip::HeldInReset},
        LinesCase{"RtsAloneLeftBothSet", kRts, {kBoth}, Chip::Boots},
        LinesCase{"RtsAloneLeftNoneSet", kRts, {kNone}, Chip::Boots},
        LinesCase{"ResetPulse", kBoth, {kRts, kBoth}, Chip::Boots},
        LinesCase{"RtsAloneLeftDtrAloneSet", kRts, {kDtr}, Chip::RomLoader},
        // Into the ROM loader and out again with a plain reset.
        LinesCase{"RomLoaderThenReset", kNone, {kRts, kDtr, kRts, kBoth}, Chip::Boots}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InprocBridgeTest, AResetDropsWhatTheChipHadNotSentYet) {
  tovrak_sim::Config config;
  config.faults.late_line = 1;  // the first line answered 100 ms late
  config.faults.late_ms = 100;
  Open(config);
  Send(AT_PING);
  platform::SleepMs(50);
  ASSERT_TRUE(platform::SetModemLines(m_port, kRts.dtr, kRts.rts));
  // The late answer (echo and all) never comes.
  EXPECT_EQ(ReceiveFor(200), "");
  ASSERT_TRUE(platform::SetModemLines(m_port, kBoth.dtr, kBoth.rts));
  const std::string after = ReceiveFor(1000);
  EXPECT_TRUE(after.ends_with(tovrak_sim::kReadyLine)) << after;
  EXPECT_EQ(after.find("OK"), std::string::npos) << after;
}

TEST_F(InprocBridgeTest, ClosePortDropsBothLinesWithoutCountingACall) {
  Open();
  ASSERT_TRUE(platform::SetModemLines(m_port, true, true));
  Close();
  EXPECT_FALSE(inproc_bridge::Lines().dtr);
  EXPECT_FALSE(inproc_bridge::Lines().rts);
  EXPECT_EQ(inproc_bridge::ModemLineCalls(), 1);
  // Equal lines to equal lines: the chip runs on.
  Reopen();
  Send(AT_PING);
  EXPECT_EQ(ReceiveFor(100), kAtAnswer);
  EXPECT_FALSE(Has(Lines(inproc_bridge::TakeTranscript()), "BOOT firmware"));
  EXPECT_FALSE(platform::SetModemLines(INVALID_HANDLE_VALUE, true, true));
}

// ---- Input lost while the bridge is busy -----------------------------------------------

TEST_F(InprocBridgeTest, APauseKeepsOnlyItsShareOfTheInput) {
  tovrak_sim::Config config;
  config.erase_ms = 100;
  config.faults.rx_fifo = 128;
  Open(config);
  Send(AT_FLASH_MODE);
  ASSERT_NE(ReceiveFor(50).find("OK"), std::string::npos);
  inproc_bridge::TakeTranscript();

  std::uint8_t frame[FRAME_SIZE];
  const std::int64_t erase_at = inproc_bridge::VirtualNowMs();
  SendBytes({frame, EncodeFrame(frame, OP_ERASE_ALL, 0, 0, 0) + FRAME_SIZE});
  // Bytes that are no frame: the bridge takes them as strays and answers nothing.
  const std::vector<std::uint8_t> strays(100, 0xEE);
  platform::SleepMs(10);
  SendBytes(strays);  // 100 of 128
  platform::SleepMs(10);
  SendBytes(strays);  // 28 more kept, 72 lost
  platform::SleepMs(10);
  SendBytes({0xEE});  // none left
  platform::SleepMs(100);
  SendBytes(strays);  // after the erase: all kept

  std::vector<std::pair<std::int64_t, std::string>> lost;
  for (const auto& entry : inproc_bridge::TakeTranscript())
    if (entry.line.starts_with("LOST")) lost.emplace_back(entry.at_ms - erase_at, entry.line);
  EXPECT_EQ(lost, (std::vector<std::pair<std::int64_t, std::string>>{{20, "LOST 72"},
                                                                      {30, "LOST 1"}}));
}

// A board that resets as its port opens: the first byte starts the boot, and the rest of
// the same write arrives during it.
TEST_F(InprocBridgeTest, TheRestOfAWriteThatRebootsTheChipIsLost) {
  tovrak_sim::Config config;
  config.faults.boot_noise_ms = 300;
  Open(config);
  Send(AT_PING);
  const std::vector<std::string> transcript = Lines(inproc_bridge::TakeTranscript());
  EXPECT_EQ(transcript, (std::vector<std::string>{"BOOT firmware", "LOST 3"}));
  const std::string boot = ReceiveFor(1000);
  EXPECT_EQ(boot.size(), tovrak_sim::kBootNoiseBytes + std::string(tovrak_sim::kReadyLine).size());
  Send(AT_PING);
  EXPECT_EQ(ReceiveFor(100), kAtAnswer);
}

// ---- The adapter's USB packets ------------------------------------------------------------

TEST_F(InprocBridgeTest, AShortAnswerWaitsForTheTimersTick) {
  Adapter adapter;
  adapter.latency_timer_ms = 16;
  Open({}, adapter);
  platform::SleepMs(5);
  Send(AT_PING);
  EXPECT_EQ(platform::InputQueued(m_port), 0u);
  EXPECT_EQ(FirstByteAt(100), 16);  // the free-running timer's tick, not 16 ms after
  EXPECT_EQ(ReceiveFor(1), kAtAnswer);
  // Sent just after a tick, the next answer waits nearly a whole period.
  platform::SleepMs(1);
  Send(AT_PING);
  EXPECT_EQ(FirstByteAt(100), 32);
}

TEST_F(InprocBridgeTest, FullPacketsGoAtOnceAndTheRestAtTheTick) {
  Adapter adapter;
  adapter.latency_timer_ms = 16;
  Open({}, adapter);
  platform::SleepMs(5);
  // A long line the bridge does not know: its echo and ERROR leave the chip at once,
  // more than one packet and less than two.
  const std::string line = "AT" + std::string(100, 'x') + "\r\n";
  // The echo through the line's CR, then CR LF and the error line.
  const std::size_t answer = line.size() - 1 + std::string("\r\n\r\nERROR\r\n").size();
  ASSERT_GT(answer, kUsbPacket);
  ASSERT_LT(answer, 2 * kUsbPacket);
  Send(line);
  EXPECT_EQ(platform::InputQueued(m_port), kUsbPacket);
  platform::SleepMs(10);  // 15 ms
  EXPECT_EQ(platform::InputQueued(m_port), kUsbPacket);
  platform::SleepMs(1);  // 16 ms: the tick
  EXPECT_EQ(platform::InputQueued(m_port), answer);
}

struct LatencyCase {
  const char* name;
  double timer_ms;
  bool settable;
  platform::LineLatency reported;
  std::int64_t answer_at_ms;  // for a line sent at 5 ms
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class LowerLatencyTest : public InprocBridgeTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(LowerLatencyTest, ReportsTheTimerAndTheAnswersFollowIt) {
  const LatencyCase& c = GetParam();
  Adapter adapter;
  adapter.latency_timer_ms = c.timer_ms;
  adapter.low_latency_settable = c.settable;
  Open({}, adapter);
  const platform::LineLatency latency = platform::LowerLatency(m_port, inproc_bridge::kBridgeDevice);
  EXPECT_EQ(latency.timer_ms, c.reported.timer_ms);
  EXPECT_EQ(latency.low_latency, c.reported.low_latency);
  platform::SleepMs(5);
  Send(AT_PING);
  EXPECT_EQ(FirstByteAt(100), c.answer_at_ms);
  EXPECT_EQ(ReceiveFor(1), kAtAnswer);

  // The close puts back the timer found: the next port answers at the adapter's pace.
  Close();
  Reopen();
  platform::SleepMs(1);
  Send(AT_PING);
  const std::int64_t sent = inproc_bridge::VirtualNowMs();
  const std::int64_t period = std::int64_t(c.timer_ms);
  EXPECT_EQ(FirstByteAt(100), period > 0 ? (sent / period + 1) * period : sent);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, LowerLatencyTest,
    ::testing::Values(LatencyCase{"Settable", 16, true, {1, true}, 6},
                      LatencyCase{"NotSettable", 16, false, {16, false}, 16},
                      LatencyCase{"NoTimer", 0, true, {-1, false}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A slow open ------------------------------------------------------------------------

TEST_F(InprocBridgeTest, ASlowOpenTakesItsTimeAndAlarmsFireDuringIt) {
  Adapter adapter;
  adapter.open_ms = 20000;
  inproc_bridge::Reset({}, adapter);
  std::optional<std::int64_t> alarm_at;
  inproc_bridge::SetAlarm(5000, [&alarm_at] { alarm_at = inproc_bridge::VirtualNowMs(); });
  EXPECT_EQ(inproc_bridge::OpenPorts(), 0);
  Reopen();
  EXPECT_EQ(inproc_bridge::VirtualNowMs(), 20000);
  ASSERT_TRUE(alarm_at.has_value());
  EXPECT_GE(*alarm_at, 5000);
  EXPECT_EQ(inproc_bridge::OpenPorts(), 1);
  // A path that is not the bridge fails at once.
  int code = 0;
  EXPECT_EQ(platform::OpenExclusive("/dev/ttyUSB0", &code), INVALID_HANDLE_VALUE);
  EXPECT_NE(code, 0);
  EXPECT_EQ(inproc_bridge::VirtualNowMs(), 20000);
}

}  // namespace
