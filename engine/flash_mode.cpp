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

void HelpAfter(HelpLine help, const char* text) {
  if (help == HelpLine::With) LogAppend(text);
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

// Before the closing frame, when the bridge may still be collecting a page block.
void FillOpenBlock(const BridgeLink& link) {
  std::uint8_t fill[LINE_FILL_BYTES];
  std::fill(std::begin(fill), std::end(fill), LINE_FILL_BYTE);
  PortWrite(link, fill, sizeof fill);
}

}  // namespace

RunResult EndRun(RunResult result) {
  g_bJobRunning.store(0);
  return result;
}

bool EnterFlashMode(const BridgeLink& link, const FlashModeEntry& entry, RunOutcome& outcome) {
  std::string reply;
  for (int i = 0; i < entry.pings; ++i) reply = ExchangeLine(link, AT_PING);
  outcome.entry_found_no_bridge = reply != AT_PING_REPLY_OK;
  if (entry.check_last_ping && reply != AT_PING_REPLY_OK) return false;
  if (entry.set_up_soft_ap) {
    ExchangeLine(link, AT_SOFT_AP);
    ExchangeLine(link, AT_SOFT_AP_ADDRESS);
  } else {
    ExchangeLine(link, AT_SOFT_AP_QUERY);
  }
  const std::string flash_mode_reply = ExchangeLine(link, AT_FLASH_MODE);
  if (entry.settle_reply) SettleReply(link, flash_mode_reply);
  return true;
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

void ReportLeave(LeaveResult result, const std::string& port_name, RunOutcome& outcome) {
  switch (result) {
    case LeaveResult::Answered:
      break;
    case LeaveResult::NotAnswered:
      LogAppend(FormatText(FMT_NO_ANSWER_AFTER_CLOSING, port_name.c_str()));
      outcome.closing_unanswered = true;
      break;
    case LeaveResult::PortGone:
      ReportPortGone(port_name, outcome);
      break;
  }
}

void ReportPortGone(const std::string& port_name, RunOutcome& outcome) {
  LogAppend(FormatText(FMT_PORT_GONE, port_name.c_str()));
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

void ReportImageNotFound(const std::string& path, HelpLine help) {
  LogAppend(std::string(TXT_FILE_NOT_FOUND) + path + "\n");
  HelpAfter(help, TXT_HELP_IMAGE);
}

void ReportImageTooLarge(int pages) {
  LogAppend(FormatText(FMT_IMAGE_TOO_LARGE, pages));
  LogAppend(TXT_HELP_IMAGE);
}

void ReportImageEmpty(const std::string& path) {
  LogAppend(FormatText(FMT_IMAGE_EMPTY, path.c_str()));
  LogAppend(TXT_HELP_IMAGE);
}

void ReportImageChanged(const std::string& path) {
  LogAppend(FormatText(FMT_IMAGE_CHANGED, path.c_str()));
  LogAppend(TXT_HELP_IMAGE);
}

void ReportNoImage(HelpLine help) {
  LogAppend(TXT_SELECT_IMAGE);
  HelpAfter(help, TXT_HELP_IMAGE);
}

void ReportPortNotOpened(const std::string& port_name, HelpLine help) {
  LogAppend(FormatText(FMT_CANNOT_OPEN_PORT, port_name.c_str()));
  HelpAfter(help, TXT_HELP_OPEN_PORT);
}

void ReportNoBridge(const std::string& port_name) {
  LogAppend(FormatText(FMT_NO_BRIDGE, port_name.c_str()));
  LogAppend(TXT_HELP_NO_BRIDGE);
}
