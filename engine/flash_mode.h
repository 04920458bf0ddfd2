// The steps every run takes with the bridge: reporting what cannot be used, bringing
// the bridge into flash mode, reading a page, and taking it out again.
//
// Functions here that report write to the log view; the others only talk to the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/result.h"
#include "engine/run_request.h"
#include "engine/serial_link.h"

// How a run brings the bridge into flash mode: `pings` "AT" lines first, then either
// the soft access point's name and address (the flashing job) or the query of it (the
// other runs), then "AT+FLASH=t".
struct FlashModeEntry {
  int pings = 1;
  bool check_last_ping = false;  // the last "AT" must be answered "AT.....OK.."
  bool set_up_soft_ap = false;   // name and address instead of the query
};

// Sends the entry's AT lines. Returns false, with nothing more sent, when the last
// "AT" was to be checked and was not answered as it should; the replies to the other
// lines are not examined. Whether the last "AT" was answered "AT.....OK.." goes into
// outcome.entry_found_no_bridge either way.
bool EnterFlashMode(const BridgeLink& link, const FlashModeEntry& entry, RunOutcome& outcome);

// Takes the bridge out of flash mode at the position the run has reached: the
// closing frame for (sector, page, 0), then "AT". Replies are not examined.
void LeaveFlashMode(const BridgeLink& link, std::uint8_t sector, std::uint8_t page);

// One OP_READ_PAGE exchange for (sector, page, 0): the frame, then a patient read of
// 256 bytes into `page_buffer`. Returns the count that came (256 when whole).
std::size_t ReadPage(const BridgeLink& link, std::uint8_t sector, std::uint8_t page,
                     std::uint8_t* page_buffer);

// The last step of every way out of a run: g_bJobRunning cleared. Returns `result`.
tovrak::RunResult EndRun(tovrak::RunResult result);

// Whether a failure report ends with the help line that names the guide's sections.
enum class HelpLine { With, Without };

// "File not found: <path>" for an image that cannot be opened or read.
void ReportImageNotFound(const std::string& path, HelpLine help);
// The image has `pages` pages that are not blank past the end of the flash.
void ReportImageTooLarge(int pages);
// "Image is empty: <path>" for a file of no bytes, with its help line.
void ReportImageEmpty(const std::string& path);
// "Image changed during the run: <path>": the file is not what was counted, with its
// help line.
void ReportImageChanged(const std::string& path);
// "Please select a firmware file" for a run without an image.
void ReportNoImage(HelpLine help);
// "Cannot open serial port : <name>".
void ReportPortNotOpened(const std::string& port_name, HelpLine help);
// "Cannot find WeMOS on serial port : <name>", with its help line.
void ReportNoBridge(const std::string& port_name);
