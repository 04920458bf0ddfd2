// Reading the target flash back through the bridge: checking an image against it,
// saving the whole flash to a file, and probing a port for a bridge.
//
// VerifyImageProc and ReadFlashProc have the shape of FlashThreadProc (argument: a
// FrontEnd*, result: a RunResult). Each opens the port named by
// g_strPortName, enters flash mode with the AT preamble, reads pages with
// OP_READ_PAGE frames, leaves flash mode with OP_LEAVE and "AT\r\n", and reports in
// the log view. The caller sets g_bJobRunning first; both clear it on every way out
// and clear g_bAbortRequested after their closing exchanges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/result.h"
#include "engine/run_request.h"
#include "engine/serial_link.h"

namespace tovrak {

// ---- Texts of the read-back runs (formats take the values named beside them) ----------
inline constexpr char FMT_VERIFY_PROGRESS[] = "Verifying %6.2f%% complete";        // percent
// percent, seconds
inline constexpr char FMT_VERIFY_PROGRESS_LEFT[] = "Verifying %6.2f%% complete\n%6.1f seconds remaining";
inline constexpr char FMT_VERIFY_PAGES_CHECKED[] = "%d of %d pages checked\n";     // read, covered
inline constexpr char FMT_VERIFY_MISMATCH[] = "mismatch: sector %d, page %d\n";
inline constexpr char FMT_VERIFY_MISMATCH_COUNT[] = "%d pages differ\n";
inline constexpr char TXT_VERIFY_ALL_MATCH[] = "all pages match\n";
inline constexpr char FMT_CHECK_ALL_MATCH[] = "All %d pages match\n";  // pages
inline constexpr char TXT_WRITTEN_NOT_CHECKED[] = "The image was written but not checked.\n";
inline constexpr std::size_t VERIFY_MISMATCHES_LISTED = 20;
inline constexpr char FMT_READ_PROGRESS[] = "Reading %6.2f%% complete";            // percent
inline constexpr char FMT_READ_SAVED[] = "%d pages (%d bytes) saved to %s\n";
inline constexpr char FMT_READ_OUT_EXISTS[] = "Output file exists: %s\n";
inline constexpr char FMT_READ_OUT_NOT_FILE[] = "Output exists and is not a regular file: %s\n";
inline constexpr char FMT_READ_OUT_DEVICE[] = "Output is named like a device, not a file: %s is %s\n";
inline constexpr char FMT_READ_CANNOT_CREATE[] = "Cannot create a file beside %s: %s\n";
inline constexpr char FMT_READ_CANNOT_WRITE[] = "Cannot write %s: %s\n";
inline constexpr char FMT_READ_NOT_WRITTEN[] = "%s was not written\n";
inline constexpr char FMT_SHORT_READ[] = "Short read at sector %d, page %d: %d of 256 bytes\n";
inline constexpr char FMT_READ_SURPLUS[] =
    "More bytes came than were asked for, by sector %d, page %d: the pages read cannot be "
    "trusted\n";
inline constexpr char FMT_READBACK_STOPPED[] = "Stopped before sector %d, page %d\n";

}  // namespace tovrak

// ---- The check of the flash against the pages a run holds ------------------------------
// Used by VerifyImageProc and by the flashing job, which checks what it wrote in the
// same flash-mode session (RunRequest::verify).

struct PageCheck {
  // Surplus: more bytes came than were asked for; no page read is vouched for, and no
  // mismatch is listed.
  enum class End { Complete, ShortRead, Surplus, Aborted };
  End end = End::Complete;
  int checked = 0;              // pages compared; where the check ended when not complete
  std::size_t short_count = 0;  // bytes of page `checked` that came, when short
  int surplus_by = -1;          // Surplus: the page after whose read it showed
  std::vector<int> mismatches;  // the pages that differ, in order
};

// Reads back pages 0 to expected.size() / PAGE_BYTES - 1 on `link`, whose bridge is in
// flash mode, and compares each whole page with `expected`; g_bAbortRequested is looked
// at before each page. After each page: a RunProgress (phase Verifying) and the text
// "Verifying  NN.NN% complete". With `ms_per_page`, the estimate of the seconds left
// follows on a second line: that many milliseconds per page until more than
// PAGES_BEFORE_MEASURED_RATE pages were measured on the run's clock, then their
// average; the figure shown never rises.
PageCheck CheckPages(const BridgeLink& link, const std::vector<std::uint8_t>& expected,
                     const float* ms_per_page = nullptr);

// "N of M pages checked", the first VERIFY_MISMATCHES_LISTED mismatching pages as
// "mismatch: sector S, page P" and, when any differ, their count; M is `pages`.
std::string CheckReport(const PageCheck& check, int pages);

// Both read `timing` and `trace` of their RunRequest.

// Reads back every page the image at g_strImagePath covers (a partial last page is
// compared as padded with 0xFF) and compares each whole page. Logs the pages checked
// and up to 20 mismatching pages as "sector S, page P", then the count of all.
unsigned VerifyImageProc(void* front_end);

// Reads all 2048 pages into a new file (platform::FileBeside) and puts it at the
// request's out_path only when every page came in full; on any other way out nothing
// is left in the folder and out_path is left as it was. An out_path that exists is
// refused before the port is opened unless out_policy is Replace; one that is no
// regular file is refused also with Replace.
unsigned ReadFlashProc(void* front_end);

// What a probe of one port found.
enum class ProbeState {
  BridgeAnswers,   // "AT\r\n" was answered (BridgeAnswered, engine/flash_mode.h)
  OtherAnswer,     // the port opened, the answer was something else (see reply)
  NoAnswer,        // the port opened, nothing came back
  Busy,            // another opener holds the port
  NoPermission,    // this user may not open it
  Missing,         // no such device
  OpenFailed,      // any other failure to open or set up the port (see error_number)
};

struct ProbeResult {
  ProbeState state = ProbeState::OpenFailed;
  std::string reply;     // masked reply text when the port opened
  int error_number = 0;  // errno of the failing step when it did not
};

// Opens `port_name` as OpenBridgePort does (never forcing a held port), greets the
// bridge with one "AT\r\n" (GreetBridge: the line settled first, and while replies hold
// bytes but no answer, a few more) and closes the port again; reply is the last one. The
// bytes go into `trace` when given. Takes about 250 ms when the port opens and the line
// is quiet. Writes nothing to the log view.
ProbeResult ProbeBridgePort(const std::string& port_name, WireTrace* trace = nullptr);
