// Reading the target flash back through the bridge: checking an image against it,
// saving the whole flash to a file, and probing a port for a bridge.
//
// VerifyImageProc and ReadFlashProc have the shape of FlashThreadProc (argument: a
// FrontEnd*, result: a RunResult). Each opens the port its RunContext names, enters
// flash mode with the AT preamble, reads pages with OP_READ_PAGE frames, leaves flash
// mode with OP_LEAVE and "AT\r\n", and reports in the front end's log view; a stop its
// context asks for ends the page loop, the bridge taken out of flash mode first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/job_state.h"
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
inline constexpr char FMT_VERIFY_MISMATCH_COUNT[] = "%d pages differ\n";  // more than one
inline constexpr char TXT_VERIFY_ONE_MISMATCH[] = "1 page differs\n";
// The verdict after a check that found pages differing, its last two lines: that the
// flash does not hold the image, with one page (sector, page) or the count of several
// and the first (count, sector, page), and then what to do next.
inline constexpr char FMT_VERDICT_ONE_DIFFERS[] =
    "The flash does NOT hold the image: 1 page differs (sector %d, page %d).\n";
inline constexpr char FMT_VERDICT_PAGES_DIFFER[] =
    "The flash does NOT hold the image: %d pages differ (first sector %d, page %d).\n";
inline constexpr char TXT_VERDICT_AFTER_FLASH[] = "Power the kit down and up, then flash it again.\n";
inline constexpr char TXT_VERDICT_AFTER_CHECK[] = "Flash it again to make it hold the image.\n";
inline constexpr char TXT_VERIFY_ALL_MATCH[] = "all pages match\n";
inline constexpr char FMT_CHECK_ALL_MATCH[] = "All %d pages match\n";  // pages
inline constexpr char TXT_WRITTEN_NOT_CHECKED[] = "The image was written but not checked.\n";
inline constexpr std::size_t VERIFY_MISMATCHES_LISTED = 20;
inline constexpr char FMT_READ_PROGRESS[] = "Reading %6.2f%% complete";            // percent
// percent: of both reads, as for FMT_READ_PROGRESS
inline constexpr char FMT_READ_SECOND_PROGRESS[] = "Reading %6.2f%% complete (second read)";
// A page whose first two reads differ is read again up to this many times.
inline constexpr int READ_AGAIN_AT_MOST = 3;
// sector, page, reads
inline constexpr char FMT_READ_NEVER_ALIKE[] =
    "Sector %d, page %d read %d times, no two reads alike: the line changes what it "
    "carries; check the cable and the adapter, then read again\n";
inline constexpr char TXT_READ_ONE_PAGE_AGAIN[] =
    "1 page was read again: its first two reads differed\n";
inline constexpr char FMT_READ_PAGES_AGAIN[] =
    "%d pages were read again: their first two reads differed\n";  // pages
inline constexpr char TXT_READ_ONCE[] = "read once: not compared with a second read\n";
inline constexpr char FMT_READ_SAVED[] = "%d pages (%d bytes) saved to %s\n";
inline constexpr char FMT_READ_OUT_EXISTS[] = "Output file exists: %s\n";
inline constexpr char FMT_READ_OUT_NOT_FILE[] = "Output exists and is not a regular file: %s\n";
inline constexpr char FMT_READ_OUT_DEVICE[] = "Output is named like a device, not a file: %s is %s\n";
inline constexpr char FMT_READ_CANNOT_CREATE[] = "Cannot create a file beside %s: %s\n";
inline constexpr char FMT_READ_CANNOT_CREATE_OUT[] = "Cannot create the output file \"%s\": %s\n";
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
// flash mode, and compares each whole page with `expected`; the run's stop is looked
// at before each page. After each page: a RunProgress (phase Verifying) and the text
// "Verifying  NN.NN% complete". With `ms_per_page`, the estimate of the seconds left
// follows on a second line: that many milliseconds per page until more than
// PAGES_BEFORE_MEASURED_RATE pages were measured on the run's clock, then their
// average; the figure shown never rises.
PageCheck CheckPages(const BoundRun& run, const BridgeLink& link,
                     const std::vector<std::uint8_t>& expected, const float* ms_per_page = nullptr);

// "N of M pages checked", the first VERIFY_MISMATCHES_LISTED mismatching pages as
// "mismatch: sector S, page P" and, when any differ, their count ("1 page differs",
// "N pages differ"); M is `pages`.
std::string CheckReport(const PageCheck& check, int pages);

// The count line of CheckReport for `differing` pages (more than 0).
std::string MismatchCountText(int differing);

// The verdict lines after a check whose pages `differing` (indexes, in order) differ from
// the image: that the flash does not hold it, how many differ and where the first is,
// and what to do: after the flashing job (`after_flash`) the kit was erased and must be
// powered down and up before it is flashed again. "" when no page differs.
std::string MismatchVerdict(const std::vector<int>& differing, bool after_flash);

// Both read `timing` and `trace` of their RunRequest.

// Reads back every page the image of its RunContext covers (a partial last page is
// compared as padded with 0xFF) and compares each whole page. Logs the pages checked
// and up to 20 mismatching pages as "sector S, page P", then the count of all.
unsigned VerifyImageProc(void* front_end);

// Reads all 2048 pages twice in one flash-mode session and puts them in a new file
// (platform::FileBeside) at the request's out_path only when every page came in full
// and two of its reads were alike: a page whose second read differs from its first is
// read again, up to READ_AGAIN_AT_MOST times, until one read is like an earlier one;
// one that never is ends the run (RUN_MISMATCH, FMT_READ_NEVER_ALIKE). With the
// request's read_once, one read of each page, saved as it came. The progress (phase
// Reading) counts the pages of both reads: 4096, 2048 with read_once. On any other
// way out nothing is left in the folder and out_path is left as it was. An out_path that exists is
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
