#include "engine/flash_mode.h"

#include "engine/constants.h"
#include "engine/format.h"
#include "engine/frames.h"
#include "engine/job_state.h"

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
  ExchangeLine(link, AT_FLASH_MODE);
  return true;
}

void LeaveFlashMode(const BridgeLink& link, std::uint8_t sector, std::uint8_t page) {
  std::uint8_t frame[FRAME_SIZE];
  AtExchange(link, EncodeFrame(frame, OP_LEAVE, sector, page, 0), FRAME_SIZE);
  ExchangeLine(link, AT_PING);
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
