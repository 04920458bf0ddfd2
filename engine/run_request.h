// What a front end asks of a run, and what the run leaves for it.
//
// The front end fills the RunRequest of its FrontEnd (engine/job_state.h) before it
// starts the procedure; the procedure copies it once, at its start, and fills the
// FrontEnd's RunOutcome before it ends. Nothing a run is asked to do reaches it any
// other way; which image and which port it is given are its RunContext
// (engine/run_context.h).
#pragma once

#include <string>
#include <vector>

#include "engine/doctor_report.h"
#include "engine/link_timing.h"
#include "engine/platform/desktop.h"

class WireTrace;

// The runs a front end can start; ProcedureFor (engine/procedures.h) gives the
// procedure of each.
enum class RunKind {
  Flash,              // FlashThreadProc
  Verify,             // VerifyImageProc
  Read,               // ReadFlashProc
  Reset,              // ResetBridgeProc
  BenchWriteRead,     // BenchWriteReadProc
  BenchDumpPages,     // BenchDumpPagesProc
  BenchCompareImage,  // BenchCompareImageProc
  BenchEraseDump,     // BenchEraseDumpProc
  BenchEraseProgram,  // BenchEraseProgramProc
  Doctor,             // DoctorProc (engine/doctor.h)
};

// Whether ReadFlashProc may replace an existing output file.
enum class OutputPolicy { KeepExisting, Replace };

struct RunRequest {
  // Which run the front end starts. The procedures do not read it: it names the run
  // for the front end (ProcedureFor, the command line's events).
  RunKind kind = RunKind::Flash;
  // Read: where the backup goes, and whether it may replace a regular file there.
  std::string out_path{};
  OutputPolicy out_policy = OutputPolicy::KeepExisting;
  // Read: each page read once and saved as it came, without the second read that
  // catches what the line changed (the protocol carries no checksum).
  bool read_once = false;
  // Flash: after the last page, read back every page the job passed in the same
  // flash-mode session and compare it with what was read from the image, before the
  // request to power down; the estimate covers both.
  bool verify = false;
  // Flash and Verify: also an image whose look is not recognised (image_scan.h), which
  // is otherwise refused before any port is opened.
  bool any_image = false;
  // Doctor: also enter flash mode, read page 0 of sector 0 twice and leave flash mode
  // again (nothing is written); without it the doctor never enters flash mode.
  bool read_page = false;
  // Doctor: the folder the desktop's facts are read below (platform/desktop.h): the
  // machine's own root, or a tree a test lays out like it.
  std::string desktop_root = platform::DESKTOP_ROOT;
  LinkTiming timing = LinkTiming::Responsive;
  WireTrace* trace = nullptr;  // every byte on the line goes there; not owned
};

// What the last run left for its front end; a run clears it at its start.
struct RunOutcome {
  // The run's entry into flash mode found no bridge: its last "AT" was not answered
  // "AT.....OK..", whether or not the run examined it. A bridge left in flash mode
  // answers no AT, which `tovraktool-cli reset` mends.
  bool entry_found_no_bridge = false;
  // The "AT" after the closing frame was never answered: the bridge may still be in
  // flash mode (the log says so).
  bool closing_unanswered = false;
  // The line went away during the run (an adapter pulled out); the log says so.
  bool port_gone = false;
  // Reset: the port could not be opened: the system's code (platform/errors.h), -1 when
  // it gave none; 0 when the port opened.
  int port_open_error = 0;
  // The bridge answered ERROR to "AT+FLASH=t": it stays in AT mode, nothing was erased.
  bool flash_mode_refused = false;
  // The USB adapter's latency timer (platform::LineLatency at the open; -1 unknown) and
  // whether low latency was set.
  int latency_timer_ms = -1;
  bool low_latency = false;
  // Flash: the erase frame was written to the bridge. Until then the flash holds what
  // it held before the run, and the run may be started again; from then on the kit
  // must be powered down before anything else.
  bool erase_frame_sent = false;
  // The image was refused because its look is not recognised (RunRequest::any_image).
  bool image_not_recognised = false;
  // Flash: the check after the erase found the flash blank, and the page loop began.
  bool erase_confirmed = false;
  // Flash: the pages from the start of the image that the page loop passed (sent and
  // acknowledged, or blank): what the flash holds of the image when the loop ended
  // early. At a refused page, that page's index.
  int pages_passed = 0;
  // Flash: the pages the page loop programmed (sent and acknowledged; blank pages are
  // never sent), the count the progress names.
  int pages_programmed = 0;
  // Flash: the loop passed every page of the image the flash takes, and what it sent
  // is what was counted.
  bool image_written = false;
  // Flash with verify, and Verify: the pages to read back and compare, those compared
  // before the check ended, and the indexes of those that differ, in order.
  int pages_to_check = 0;
  int pages_checked = 0;
  std::vector<int> pages_differing{};
  // Doctor: every check made, in order, and the verdict of the whole.
  DoctorReport doctor{};
};
