#include "engine/flash_mode.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "engine/constants.h"
#include "engine/format.h"
#include "engine/frames.h"
#include "engine/job_state.h"
#include "engine/platform/serial.h"
#include "engine/platform/timing.h"

using namespace tovrak;

namespace {

// An AT line of constants.h, sent without its terminating zero.
template <std::size_t N>
std::string ExchangeLine(const BridgeLink& link, const char (&line)[N]) {
  return AtExchange(link, line, N - 1);
}

void HelpAfter(LogView& log, HelpLine help, const char* text) {
  if (help == HelpLine::With) log.Append(text);
}

bool EndsWith(const std::string& text, const char* end) {
  return std::string_view(text).ends_with(end);
}

// The reply to "AT+FLASH=t" came late or is still coming: a bridge that answers after
// the exchange's one read would put its reply in front of the first page read, and
// every byte read after it would be shifted. Waits until the reply has come and the
// line has been quiet for a while (or the wait is over), then drops what waits.
void SettleReply(const BridgeLink& link, const std::string& reply) {
  bool seen = !reply.empty();
  if (!EndsWith(reply, AT_REPLY_END_OK)) {
    const std::int64_t until = platform::MonotonicMs() + FLASH_MODE_REPLY_WAIT_MS;
    for (;;) {
      const std::int64_t left = until - platform::MonotonicMs();
      if (left <= 0) break;
      const std::size_t queued = platform::InputQueued(link.port);
      seen = seen || queued > 0;
      // Before the reply: wait for its first byte; in it: for the next one.
      const int wait = seen ? LINE_QUIET_MS : int(left);
      if (!platform::WaitForInput(link.port, queued + 1, wait)) {
        if (seen) break;  // quiet after the reply: it has ended
      }
    }
  }
  DropInput(link);
}

// Reads and drops what the line brings until it has been quiet for a while: what a
// board sends as it boots (a reset when the port opened) must not be taken for the
// answers to come.
void SettleLine(const BridgeLink& link) {
  const std::int64_t until = platform::MonotonicMs() + LINE_SETTLE_MAX_MS;
  for (;;) {
    DropInput(link);
    const std::int64_t left = until - platform::MonotonicMs();
    if (left <= 0) break;
    const int wait = int(std::min<std::int64_t>(left, LINE_SETTLE_QUIET_MS));
    if (!platform::WaitForInput(link.port, platform::InputQueued(link.port) + 1, wait)) break;
  }
}

// A set-up line: sent again after a pause while the firmware answers it busy (it then
// drops the line). Returns the last reply.
template <std::size_t N>
std::string SetUpLine(const BridgeLink& link, const char (&line)[N]) {
  std::string reply = ExchangeLine(link, line);
  for (int retry = 0; retry < BUSY_RETRIES && reply.find(AT_REPLY_BUSY) != std::string::npos;
       ++retry) {
    platform::SleepMs(BUSY_RETRY_PAUSE_MS);
    reply = ExchangeLine(link, line);
  }
  return reply;
}

// Before the closing frame, when the bridge may still be collecting a page block.
void FillOpenBlock(const BridgeLink& link) {
  std::uint8_t fill[LINE_FILL_BYTES];
  std::fill(std::begin(fill), std::end(fill), LINE_FILL_BYTE);
  PortWrite(link, fill, sizeof fill);
}

}  // namespace

bool BridgeAnswered(const std::string& reply) {
  if (EndsWith(reply, AT_PING_REPLY_OK)) return true;
  return EndsWith(reply, AT_PING_REPLY_NO_ECHO) && reply.find(AT_ECHO_TEXT) == std::string::npos;
}

bool AnswerEchoed(const std::string& reply) { return EndsWith(reply, AT_PING_REPLY_OK); }

bool GreetBridge(const BridgeLink& link, int pings, bool persist, std::string* last_reply) {
  SettleLine(link);
  std::string reply;
  bool heard = false;  // some reply held bytes
  for (int i = 0; i < pings; ++i) {
    reply = ExchangeLine(link, AT_PING);
    heard = heard || !reply.empty();
  }
  // A board that reset as its port opened loses the first lines while it boots, and its
  // boot messages and "ready" come before the answers; a silent line is not waited on.
  for (int extra = 0; persist && heard && !BridgeAnswered(reply) && extra < HANDSHAKE_EXTRA_PINGS;
       ++extra)
    reply = ExchangeLine(link, AT_PING);
  const bool answered = BridgeAnswered(reply);
  // The replies the rest of the run looks at are those of a bridge that echoes.
  if (answered && !AnswerEchoed(reply)) ExchangeLine(link, AT_ECHO_ON);
  if (last_reply) *last_reply = reply;
  return answered;
}

Entry EnterFlashMode(const BridgeLink& link, const FlashModeEntry& entry, RunOutcome& outcome) {
  const bool answered = GreetBridge(link, entry.pings, entry.check_last_ping);
  outcome.entry_found_no_bridge = !answered;
  if (entry.check_last_ping && !answered)
    return platform::LineGone(link.port) ? Entry::PortGone : Entry::NoBridge;
  if (entry.set_up_soft_ap) {
    SetUpLine(link, AT_SOFT_AP);
    if (platform::LineGone(link.port)) return Entry::PortGone;
    SetUpLine(link, AT_SOFT_AP_ADDRESS);
  } else {
    SetUpLine(link, AT_SOFT_AP_QUERY);
  }
  if (platform::LineGone(link.port)) return Entry::PortGone;
  const std::string flash_mode_reply = SetUpLine(link, AT_FLASH_MODE);
  if (platform::LineGone(link.port)) return Entry::PortGone;
  if (flash_mode_reply.find(AT_REPLY_ERROR) != std::string::npos) return Entry::FlashModeRefused;
  if (flash_mode_reply.find(AT_REPLY_BUSY) != std::string::npos) return Entry::StillBusy;
  if (entry.settle_reply) SettleReply(link, flash_mode_reply);
  return Entry::Entered;
}

void NoticeLatency(LogView& log, const platform::LineLatency& latency, int exchanges,
                   const std::string& port_name, RunOutcome& outcome) {
  outcome.latency_timer_ms = latency.timer_ms;
  outcome.low_latency = latency.low_latency;
  if (latency.low_latency || latency.timer_ms <= LATENCY_TIMER_NOTICE_MS) return;
  // A short answer waits for the timer's next tick: half a period on average.
  const int seconds = int((std::int64_t(exchanges) * latency.timer_ms / 2 + 999) / 1000);
  const std::string hint =
      platform::LatencyTimerHint(platform::DevicePathForPortName(port_name));
  log.Notice(FormatText(FMT_LATENCY_NOTICE, latency.timer_ms, seconds, hint.c_str()));
}

void ReportEntry(LogView& log, Entry entry, const std::string& port_name, const BridgeLink& link,
                 RunOutcome& outcome) {
  switch (entry) {
    case Entry::Entered:
      break;
    case Entry::NoBridge:
      ReportNoBridge(log, port_name);
      if (platform::LineGone(link.port)) ReportPortGone(log, port_name, outcome);
      break;
    case Entry::FlashModeRefused:
    case Entry::StillBusy:
      log.Append(FormatText(FMT_FLASH_MODE_REFUSED, port_name.c_str(),
                           entry == Entry::StillBusy ? TXT_ANSWER_BUSY : TXT_ANSWER_ERROR));
      log.Append(TXT_HELP_NO_BRIDGE);
      outcome.flash_mode_refused = true;
      break;
    case Entry::PortGone:
      if (outcome.entry_found_no_bridge) ReportNoBridge(log, port_name);
      ReportPortGone(log, port_name, outcome);
      break;
  }
}

LeaveResult LeaveFlashMode(const BridgeLink& link, std::uint8_t sector, std::uint8_t page,
                           BlockState block) {
  std::uint8_t frame[FRAME_SIZE];
  EncodeFrame(frame, OP_LEAVE, sector, page, 0);
  for (int attempt = 0; attempt < CLOSING_ATTEMPTS; ++attempt) {
    if (platform::LineGone(link.port)) return LeaveResult::PortGone;
    // A closing frame that went unanswered may itself have been taken as block bytes.
    if (block == BlockState::MayBeOpen || attempt > 0) FillOpenBlock(link);
    AtExchange(link, frame, FRAME_SIZE);
    for (int ping = 0; ping < CLOSING_PINGS; ++ping) {
      // What the fill or the frame made the bridge say must not spoil the answer.
      DropInput(link);
      // An answer is all that counts here, with the echo or without: a bridge in flash
      // mode gives none.
      if (EndsWith(ExchangeLine(link, AT_PING), AT_REPLY_END_OK)) return LeaveResult::Answered;
    }
  }
  return platform::LineGone(link.port) ? LeaveResult::PortGone : LeaveResult::NotAnswered;
}

void ReportLeave(LogView& log, LeaveResult result, const std::string& port_name, RunOutcome& outcome) {
  switch (result) {
    case LeaveResult::Answered:
      break;
    case LeaveResult::NotAnswered:
      log.Append(FormatText(FMT_NO_ANSWER_AFTER_CLOSING, port_name.c_str()));
      outcome.closing_unanswered = true;
      break;
    case LeaveResult::PortGone:
      ReportPortGone(log, port_name, outcome);
      break;
  }
}

void ReportPortGone(LogView& log, const std::string& port_name, RunOutcome& outcome) {
  log.Append(FormatText(FMT_PORT_GONE, port_name.c_str()));
  outcome.port_gone = true;
}

bool SurplusWaiting(const BridgeLink& link) { return platform::InputQueued(link.port) > 0; }

bool SurplusArrives(const BridgeLink& link) {
  return platform::WaitForInput(link.port, 1, LINE_QUIET_MS);
}

std::size_t ReadPage(const BridgeLink& link, std::uint8_t sector, std::uint8_t page,
                     std::uint8_t* page_buffer) {
  std::uint8_t frame[FRAME_SIZE];
  PortWrite(link, EncodeFrame(frame, OP_READ_PAGE, sector, page, 0), FRAME_SIZE);
  return PortReadPatient(link, page_buffer, PAGE_BYTES);
}

void ReportImageNotFound(LogView& log, const std::string& path, HelpLine help) {
  log.Append(std::string(TXT_FILE_NOT_FOUND) + path + "\n");
  HelpAfter(log, help, TXT_HELP_IMAGE);
}

void ReportImageTooLarge(LogView& log, int pages) {
  log.Append(FormatText(FMT_IMAGE_TOO_LARGE, pages));
  log.Append(TXT_HELP_IMAGE);
}

void ReportImageEmpty(LogView& log, const std::string& path) {
  log.Append(FormatText(FMT_IMAGE_EMPTY, path.c_str()));
  log.Append(TXT_HELP_IMAGE);
}

void ReportImageChanged(LogView& log, const std::string& path) {
  log.Append(FormatText(FMT_IMAGE_CHANGED, path.c_str()));
  log.Append(TXT_HELP_IMAGE);
}

void ReportNoImage(LogView& log, HelpLine help) {
  log.Append(TXT_SELECT_IMAGE);
  HelpAfter(log, help, TXT_HELP_IMAGE);
}

void ReportPortNotOpened(LogView& log, const std::string& port_name, HelpLine help) {
  log.Append(FormatText(FMT_CANNOT_OPEN_PORT, port_name.c_str()));
  HelpAfter(log, help, TXT_HELP_OPEN_PORT);
}

void ReportNoBridge(LogView& log, const std::string& port_name) {
  log.Append(FormatText(FMT_NO_BRIDGE, port_name.c_str()));
  log.Append(TXT_HELP_NO_BRIDGE);
}
