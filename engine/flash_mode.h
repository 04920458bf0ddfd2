// The steps every run takes with the bridge: reporting what cannot be used, bringing
// the bridge into flash mode, reading a page, and taking it out again.
//
// Functions here that report write to the log view `log`; the others only talk to the
// port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/job_state.h"
#include "engine/result.h"
#include "engine/run_request.h"
#include "engine/serial_link.h"

// How a run brings the bridge into flash mode: the line settled, `pings` "AT" lines,
// then either the soft access point's name and address (the flashing job) or the query
// of it (the other runs), then "AT+FLASH=t".
struct FlashModeEntry {
  int pings = 1;
  bool check_last_ping = false;  // the last "AT" must be answered (BridgeAnswered)
  bool set_up_soft_ap = false;   // name and address instead of the query
  // The input is brought to a known state before the run's first read: the reply to
  // "AT+FLASH=t" awaited (up to FLASH_MODE_REPLY_WAIT_MS) until it has ended, and what
  // waits then dropped. A run that waits and purges on its own (the flashing job's
  // erase wait) leaves it off.
  bool settle_reply = true;
};

enum class Entry {
  Entered,           // "AT+FLASH=t" sent and not refused
  NoBridge,          // the last "AT" was to be checked and was not answered: nothing more sent
  FlashModeRefused,  // "AT+FLASH=t" answered ERROR: the bridge stays in AT mode
  StillBusy,         // "AT+FLASH=t" answered busy after every retry: the same
  PortGone,          // the line went away (platform::LineGone) before flash mode
};

// Whether a masked "AT" reply is the bridge answering: exactly "AT.....OK.." (the echo,
// then OK), or that after other bytes (boot noise, a "ready" line, a late answer to an
// earlier line), or an answer without the echo ("..OK.." with no "AT" in the reply).
// A reply with one CR more or fewer, or anything after the OK, is not.
bool BridgeAnswered(const std::string& reply);
// Whether such an answer carries the echo.
bool AnswerEchoed(const std::string& reply);

// Settles the line (read and dropped until quiet for LINE_SETTLE_QUIET_MS, at most
// LINE_SETTLE_MAX_MS) and sends `pings` "AT" lines; with `persist`, while their replies
// held bytes but the last is no answer, up to HANDSHAKE_EXTRA_PINGS more. An answer
// without the echo is followed by "ATE1" once. Returns whether the last reply is an
// answer (BridgeAnswered); *last_reply (if given) receives that reply.
bool GreetBridge(const BridgeLink& link, int pings, bool persist,
                 std::string* last_reply = nullptr);

// Greets the bridge with the entry's "AT" lines (GreetBridge, persisting with
// check_last_ping), then sends its set-up lines. A set-up line answered busy is sent
// again after BUSY_RETRY_PAUSE_MS (at most BUSY_RETRIES times). Whether the last "AT" was answered goes into
// outcome.entry_found_no_bridge either way; the other replies are examined only for
// busy, ERROR to "AT+FLASH=t" and the line going away. Nothing is reported here.
Entry EnterFlashMode(const BridgeLink& link, const FlashModeEntry& entry, RunOutcome& outcome);

// Tells an Entry other than Entered in the log view, with its help line: the bridge not
// found (ReportNoBridge, and ReportPortGone when the line went), flash mode refused or
// still busy (FMT_FLASH_MODE_REFUSED, outcome.flash_mode_refused), the line gone
// (ReportPortGone).
void ReportEntry(LogView& log, Entry entry, const std::string& port_name, const BridgeLink& link,
                 RunOutcome& outcome);

// Keeps what the open found of the adapter's latency in `outcome` and, when its timer
// stays above LATENCY_TIMER_NOTICE_MS without low latency, tells once (LogView::Notice) what
// it costs the `exchanges` page exchanges of the run (half a tick each, on average) and
// how to lower it (platform::LatencyTimerHint).
void NoticeLatency(LogView& log, const platform::LineLatency& latency, int exchanges,
                   const std::string& port_name, RunOutcome& outcome);

// Where the bridge's frame decoder may stand when the run leaves flash mode.
enum class BlockState {
  Closed,     // every frame and page block of the run was answered as it should
  MayBeOpen,  // an exchange was not: the bridge may still be waiting for block bytes
};

enum class LeaveResult {
  Answered,     // "AT" after the closing frame was answered (its reply ends in OK CR LF)
  NotAnswered,  // it was not, after every attempt: the bridge may be in flash mode
  PortGone,     // the line went away (platform::LineGone)
};

// Takes the bridge out of flash mode at the position the run has reached: with
// MayBeOpen first LINE_FILL_BYTES bytes of 0xFF, which complete a page block the bridge
// still waits for (they program no bit) and are skipped between frames; then the
// closing frame for (sector, page, 0), the input dropped, and "AT" until it is answered
// OK (CLOSING_PINGS lines: a bridge that was in AT mode answers the first with an
// error). When no answer came, once more with the fill (CLOSING_ATTEMPTS in all).
// Sends nothing on a line that is gone.
LeaveResult LeaveFlashMode(const BridgeLink& link, std::uint8_t sector, std::uint8_t page,
                           BlockState block = BlockState::Closed);

// Tells a LeaveResult other than Answered in the log view (FMT_NO_ANSWER_AFTER_CLOSING,
// or ReportPortGone) and in `outcome`; nothing for Answered.
void ReportLeave(LogView& log, LeaveResult result, const std::string& port_name, RunOutcome& outcome);

// Tells in the log view that the port went away (FMT_PORT_GONE) and sets
// outcome.port_gone.
void ReportPortGone(LogView& log, const std::string& port_name, RunOutcome& outcome);

// One OP_READ_PAGE exchange for (sector, page, 0): the frame, then a patient read of
// 256 bytes into `page_buffer`. Returns the count that came (256 when whole).
std::size_t ReadPage(const BridgeLink& link, std::uint8_t sector, std::uint8_t page,
                     std::uint8_t* page_buffer);

// After a page read came whole: whether more bytes than were asked for came, which
// shifts every page read after them. SurplusWaiting looks at what waits now;
// SurplusArrives, after the last read of a run, waits up to LINE_QUIET_MS for more.
bool SurplusWaiting(const BridgeLink& link);
bool SurplusArrives(const BridgeLink& link);

// Whether a failure report ends with the help line that names the guide's sections.
enum class HelpLine { With, Without };

// "File not found: <path>" for an image that cannot be opened or read.
void ReportImageNotFound(LogView& log, const std::string& path, HelpLine help);
// The image has `pages` pages that are not blank past the end of the flash.
void ReportImageTooLarge(LogView& log, int pages);
// "Image is empty: <path>" for a file of no bytes, with its help line.
void ReportImageEmpty(LogView& log, const std::string& path);
// "Image changed during the run: <path>": the file is not what was counted, with its
// help line.
void ReportImageChanged(LogView& log, const std::string& path);
// "Please select a firmware file" for a run without an image.
void ReportNoImage(LogView& log, HelpLine help);
// "Cannot open serial port : <name>".
void ReportPortNotOpened(LogView& log, const std::string& port_name, HelpLine help);
// "Cannot find WeMOS on serial port : <name>", with its help line.
void ReportNoBridge(LogView& log, const std::string& port_name);
