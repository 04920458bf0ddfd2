#include "engine/readback.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/format.h"
#include "engine/frames.h"
#include "engine/image_scan.h"
#include "engine/job_state.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
#include "engine/platform/serial.h"
#include "engine/serial_link.h"

using namespace tovrak;

namespace {

// A stop asked for while the open blocked gave the open up: the run ends as stopped,
// with nothing sent.
bool StoppedDuringOpen(const PortGuard& port, const BoundRun& run) {
  return !port.IsOpen() && run.StopRequested();
}

std::uint8_t SectorOf(int index) { return static_cast<std::uint8_t>(index / PAGES_PER_SECTOR); }
std::uint8_t PageOf(int index) { return static_cast<std::uint8_t>(index % PAGES_PER_SECTOR); }

// Opens the port and brings the bridge into flash mode as the bench procedures do.
// Unlike them the second "AT" reply is examined: without a bridge every page read
// would only wait out its full patience before failing.
bool OpenFlashMode(LogView& log, const std::string& port_name, const PortGuard& port, const BridgeLink& link,
                   RunOutcome& outcome) {
  if (!port.IsOpen()) {
    ReportPortNotOpened(log, port_name, HelpLine::With);
    return false;
  }
  constexpr FlashModeEntry READBACK_ENTRY{.pings = 2, .check_last_ping = true};
  if (const Entry entry = EnterFlashMode(link, READBACK_ENTRY, outcome); entry != Entry::Entered) {
    ReportEntry(log, entry, port_name, link, outcome);
    return false;
  }
  return true;
}

double Percent(int done, int total) { return total > 0 ? done * 100.0 / total : 100.0; }

// The page loop of verify and read: pages 0 to count - 1, each read whole, handed to
// `take` and shown as progress with the estimate of the seconds left. The abort flag is
// looked at before each page; a page that comes back short, one after which more bytes
// came than were asked for, or one that `take` does not answer LoopEnd::Complete for,
// ends the loop.
enum class LoopEnd { Complete, ShortRead, Surplus, Refused, Unconfirmed, Aborted };

struct PageLoop {
  LoopEnd end = LoopEnd::Complete;
  int index = 0;                // the page the loop ended at (count when complete)
  std::size_t short_count = 0;  // bytes of that page that came, when short
  int surplus_by = -1;          // Surplus: the page after whose read it showed
};

// Where a loop stands in its run's progress: the run counts `total` pages (0: the
// loop's own count), of which `before` were read before the loop began.
struct RunSpan {
  int before = 0;
  int total = 0;
};

// The estimate of a read-back loop, on the run's clock: the assumed pace until enough
// pages were measured for their average to say more than the odd slow page; the figure
// shown never rises.
class ReadEstimate {
 public:
  ReadEstimate(Clock& clock, float ms_per_page) : m_clock(clock), m_msPerPage(ms_per_page) {}
  void PageStarts() { m_pageStart = m_clock.NowMs(); }
  // After a page: the seconds still needed for `left` pages.
  float PageDone(int done, int left) {
    m_msSpent += m_clock.NowMs() - m_pageStart;
    const float estimate = static_cast<float>(left) * m_msPerPage / 1000;
    if (estimate < m_best) m_best = estimate;
    if (done > PAGES_BEFORE_MEASURED_RATE)
      m_msPerPage = static_cast<float>(m_msSpent) / static_cast<float>(done);
    return m_best;
  }

 private:
  Clock& m_clock;
  float m_msPerPage;
  std::int64_t m_pageStart = 0;
  std::int64_t m_msSpent = 0;
  float m_best = BEST_ESTIMATE_START_SECONDS;
};

// One read of page `index` into `page`: Complete when it came whole and nothing more
// waits behind it; otherwise ShortRead or Surplus, with `loop` telling where.
LoopEnd ReadWholePage(const BridgeLink& link, int index, std::uint8_t* page, PageLoop& loop) {
  loop.short_count = ReadPage(link, SectorOf(index), PageOf(index), page);
  // A page that came back short is never taken, whatever part of it came.
  if (loop.short_count < PAGE_BYTES) return LoopEnd::ShortRead;
  // Bytes beyond the page (a late reply, a byte the line added) shift this page and
  // every one after it.
  if (SurplusWaiting(link)) {
    loop.surplus_by = index;
    return LoopEnd::Surplus;
  }
  return LoopEnd::Complete;
}

// `take(index, page, loop)` answers LoopEnd::Complete to go on; it may read again
// through ReadWholePage with `loop`.
template <typename Take>
PageLoop ReadPages(const BoundRun& run, const BridgeLink& link, int count, RunProgress::Phase phase, const char* progress_format,
                   Take&& take, ReadEstimate* estimate = nullptr,
                   const char* estimate_format = nullptr, RunSpan span = {}) {
  PageLoop loop;
  std::uint8_t flash_page[PAGE_BUFFER_SIZE];
  const int total = span.total > 0 ? span.total : count;
  // The estimate follows the flashing job's rules, so that the command line and the
  // JSON events show the same kind of figure for every run; the texts show it only where
  // the caller gives its format (the check after a flash).
  ReadEstimate own_estimate(run.Time(), LINE_MS_PER_READ_PAGE);
  ReadEstimate& pace = estimate ? *estimate : own_estimate;
  for (; loop.index < count; ++loop.index) {
    const int index = loop.index;
    if (run.StopRequested()) {
      loop.end = LoopEnd::Aborted;
      break;
    }
    pace.PageStarts();
    loop.end = ReadWholePage(link, index, flash_page, loop);
    if (loop.end == LoopEnd::Complete) loop.end = take(index, flash_page, loop);
    if (loop.end != LoopEnd::Complete) break;
    const int done = span.before + index + 1;
    const float seconds = pace.PageDone(done, total - done);
    run.Log().Progress({phase, done, total, static_cast<double>(seconds)});
    if (estimate_format) {
      run.Log().Replace(FormatText(estimate_format, Percent(done, total), static_cast<double>(seconds)));
    } else {
      run.Log().Replace(FormatText(progress_format, Percent(done, total)));
    }
  }
  // What came too late to be seen after its page still shifted the pages after it: none
  // of them is vouched for. The loop's index stays at count; the texts name the end.
  if (loop.end == LoopEnd::Complete && count > 0 && SurplusArrives(link)) {
    loop.end = LoopEnd::Surplus;
    loop.surplus_by = count - 1;
  }
  return loop;
}

// The second read of page `index` (`again`) differs from the first (`kept`): reads it
// again until a read is like one before it, and leaves that in `kept`. Unconfirmed
// after READ_AGAIN_AT_MOST reads that were all unlike; ShortRead or Surplus as a read
// ended.
LoopEnd ReadUntilTwoAlike(const BridgeLink& link, int index, std::uint8_t* kept,
                          const std::uint8_t* again, PageLoop& loop) {
  using Page = std::array<std::uint8_t, PAGE_BUFFER_SIZE>;
  std::vector<Page> reads(2);
  std::copy_n(kept, PAGE_BYTES, reads[0].begin());
  std::copy_n(again, PAGE_BYTES, reads[1].begin());
  for (int tries = 0; tries < READ_AGAIN_AT_MOST; ++tries) {
    Page page{};
    if (const LoopEnd end = ReadWholePage(link, index, page.data(), loop); end != LoopEnd::Complete)
      return end;
    for (const Page& earlier : reads) {
      if (BytesEqual(earlier.data(), page.data(), static_cast<int>(PAGE_BYTES))) {
        std::copy_n(page.begin(), PAGE_BYTES, kept);
        return LoopEnd::Complete;
      }
    }
    reads.push_back(page);
  }
  return LoopEnd::Unconfirmed;
}

// The closing frame carries the position of the next page the run would have read. A
// page read that did not come back whole may have been taken by the bridge as
// something else (a frame byte flipped on the line).
void CloseFlashMode(BoundRun& run, const BridgeLink& link, int position, bool short_read) {
  const BlockState block = short_read ? BlockState::MayBeOpen : BlockState::Closed;
  ReportLeave(run.Log(), LeaveFlashMode(link, SectorOf(position), PageOf(position), block),
              run.PortName(), run.Outcome());
}

void CloseFlashMode(BoundRun& run, const BridgeLink& link, const PageLoop& loop) {
  CloseFlashMode(run, link, loop.index, loop.end == LoopEnd::ShortRead);
}

void CloseFlashMode(BoundRun& run, const BridgeLink& link, const PageCheck& check) {
  CloseFlashMode(run, link, check.checked, check.end == PageCheck::End::ShortRead);
}

void ReportShortRead(LogView& log, const PageLoop& loop) {
  log.Append(FormatText(FMT_SHORT_READ, SectorOf(loop.index), PageOf(loop.index),
                       int(loop.short_count)));
}

void ReportSurplus(LogView& log, const PageLoop& loop) {
  log.Append(FormatText(FMT_READ_SURPLUS, SectorOf(loop.surplus_by), PageOf(loop.surplus_by)));
}

void ReportStopped(LogView& log, const PageLoop& loop) {
  log.Append(FormatText(FMT_READBACK_STOPPED, SectorOf(loop.index), PageOf(loop.index)));
}

}  // namespace

PageCheck CheckPages(const BoundRun& run, const BridgeLink& link,
                     const std::vector<std::uint8_t>& expected,
                     const float* ms_per_page) {
  const int pages = static_cast<int>(expected.size() / PAGE_BYTES);
  PageCheck check;
  std::optional<ReadEstimate> estimate;
  if (ms_per_page) estimate.emplace(run.Time(), *ms_per_page);
  const PageLoop loop = ReadPages(
      run, link, pages, RunProgress::Phase::Verifying, FMT_VERIFY_PROGRESS,
      [&](int index, const std::uint8_t* flash_page, PageLoop&) {
        const std::uint8_t* expected_page = expected.data() + std::size_t(index) * PAGE_BYTES;
        if (!BytesEqual(expected_page, flash_page, static_cast<int>(PAGE_BYTES)))
          check.mismatches.push_back(index);
        return LoopEnd::Complete;
      },
      estimate ? &*estimate : nullptr, estimate ? FMT_VERIFY_PROGRESS_LEFT : nullptr);
  check.checked = loop.index;
  check.short_count = loop.short_count;
  switch (loop.end) {
    case LoopEnd::ShortRead:
      check.end = PageCheck::End::ShortRead;
      break;
    case LoopEnd::Surplus:
      // Pages compared with bytes that cannot be vouched for say nothing of the flash.
      check.end = PageCheck::End::Surplus;
      check.surplus_by = loop.surplus_by;
      check.mismatches.clear();
      break;
    case LoopEnd::Aborted:
      check.end = PageCheck::End::Aborted;
      break;
    case LoopEnd::Refused:
    case LoopEnd::Unconfirmed:
    case LoopEnd::Complete:
      check.end = PageCheck::End::Complete;
      break;
  }
  return check;
}

std::string CheckReport(const PageCheck& check, int pages) {
  std::string report = FormatText(FMT_VERIFY_PAGES_CHECKED, check.checked, pages);
  const std::size_t listed = std::min<std::size_t>(check.mismatches.size(), VERIFY_MISMATCHES_LISTED);
  for (std::size_t i = 0; i < listed; ++i) {
    report += FormatText(FMT_VERIFY_MISMATCH, SectorOf(check.mismatches[i]),
                         PageOf(check.mismatches[i]));
  }
  if (!check.mismatches.empty()) report += MismatchCountText(int(check.mismatches.size()));
  return report;
}

std::string MismatchCountText(int differing) {
  return differing == 1 ? std::string(TXT_VERIFY_ONE_MISMATCH)
                        : FormatText(FMT_VERIFY_MISMATCH_COUNT, differing);
}

std::string MismatchVerdict(const std::vector<int>& differing, bool after_flash) {
  if (differing.empty()) return {};
  const int first = differing.front();
  const std::string found =
      differing.size() == 1
          ? FormatText(FMT_VERDICT_ONE_DIFFERS, SectorOf(first), PageOf(first))
          : FormatText(FMT_VERDICT_PAGES_DIFFER, int(differing.size()), SectorOf(first), PageOf(first));
  return found + (after_flash ? TXT_VERDICT_AFTER_FLASH : TXT_VERDICT_AFTER_CHECK);
}

namespace {

// Verify's image: scanned once and read whole into `image`, in whole pages as the
// flashing job sends them. Returns the run's result when the image is refused (told),
// nothing when it may be compared with the flash.
std::optional<RunResult> LoadImageToCheck(BoundRun& run, const std::string& image_path,
                                          std::vector<std::uint8_t>& image) {
  const RunRequest& request = run.Request();
  RunOutcome& outcome = run.Outcome();
  // An empty file is refused with the rest: "0 of 0 pages checked" would read as a match.
  const ImageScan scan = ScanImageFile(image_path, &image);
  if (scan.verdict != ImageVerdict::Usable) {
    ReportRefusedImage(run.Log(), scan, image_path);
    return RUN_FILE_ERROR;
  }
  if (!IsRecognised(scan.look) && !request.any_image) {
    ReportImageNotRecognised(run.Log(), scan.look, image_path);
    outcome.image_not_recognised = true;
    return RUN_FILE_ERROR;
  }
  return std::nullopt;
}

// The port and the entry of a read-back run: opens the port into `port` (telling of a
// slow adapter for `pages` page reads), sets `link` on it and brings the bridge into
// flash mode (OpenFlashMode). Returns nothing when the bridge is in flash mode, else the
// run's result: RUN_ABORTED when a stop gave up an open that blocked (flash mode never
// entered), RUN_PORT_ERROR (told) when the port did not open or the bridge did not
// enter flash mode.
std::optional<RunResult> OpenReadSession(BoundRun& run, int pages, PortGuard& port,
                                         BridgeLink& link) {
  const RunRequest& request = run.Request();
  const std::string& port_name = run.PortName();
  platform::LineLatency latency;
  port = PortGuard(OpenBridgePort(port_name, nullptr, request.trace, &latency, run.Stop()));
  if (port.IsOpen()) NoticeLatency(run.Log(), latency, pages, port_name, run.Outcome());
  link = BridgeLink{port.Get(), request.timing, request.trace};
  if (StoppedDuringOpen(port, run)) return RUN_ABORTED;
  if (!OpenFlashMode(run.Log(), port_name, port, link, run.Outcome())) return RUN_PORT_ERROR;
  return std::nullopt;
}

// Verify's ending, after flash mode was left: the check's report, what ended it early,
// the line that every page matches; returns the run's result.
RunResult EndVerify(LogView& log, const PageCheck& check, int pages) {
  // A check that came to its end and found pages differing ends with the verdict.
  const bool complete = check.end == PageCheck::End::Complete;
  log.Replace(CheckReport(check, pages) + (complete ? MismatchVerdict(check.mismatches, false) : ""));

  switch (check.end) {
    case PageCheck::End::ShortRead:
      log.Append(FormatText(FMT_SHORT_READ, SectorOf(check.checked), PageOf(check.checked),
                           int(check.short_count)));
      return RUN_PORT_ERROR;
    case PageCheck::End::Surplus:
      log.Append(FormatText(FMT_READ_SURPLUS, SectorOf(check.surplus_by), PageOf(check.surplus_by)));
      return RUN_PORT_ERROR;
    case PageCheck::End::Aborted:
      log.Append(FormatText(FMT_READBACK_STOPPED, SectorOf(check.checked), PageOf(check.checked)));
      return RUN_ABORTED;
    case PageCheck::End::Complete:
      break;
  }
  if (!check.mismatches.empty()) return RUN_MISMATCH;
  log.Append(TXT_VERIFY_ALL_MATCH);
  return RUN_OK;
}

// Read's output place, asked before the bridge is touched, so that nobody waits a
// minute to be refused; the final move asks again. `out_path` is the name the system
// gives the file ("backup.rpd." is stored as "backup.rpd" on Windows). Returns
// RUN_FILE_ERROR (told) when the request may not write there, nothing when it may.
std::optional<RunResult> RefusedOutputPlace(LogView& log, const RunRequest& request,
                                            const std::string& out_path) {
  const char* out = out_path.c_str();
  // A name that stands for a device (NUL, COM1.rpd on Windows) would open the device:
  // refused by that name before anything is opened.
  if (const std::string device = platform::DeviceNameOf(out_path); !device.empty()) {
    log.Append(FormatText(FMT_READ_OUT_DEVICE, out, device.c_str()));
    return RUN_FILE_ERROR;
  }
  // Even --force replaces only a regular file: a device node or a FIFO would become a
  // file, a symlink would be replaced instead of its target.
  const platform::PathKind out_kind = platform::KindOfPath(out_path);
  if (request.out_policy == OutputPolicy::KeepExisting && out_kind != platform::PathKind::Missing) {
    log.Append(FormatText(FMT_READ_OUT_EXISTS, out));
    return RUN_FILE_ERROR;
  }
  if (out_kind == platform::PathKind::Other) {
    log.Append(FormatText(FMT_READ_OUT_NOT_FILE, out));
    return RUN_FILE_ERROR;
  }
  // A folder that takes the new file beside it may still refuse the output's own name
  // (an empty one, a name the system reserves or finds too long): it is tried too, and
  // taken away again.
  if (int error = 0; out_kind == platform::PathKind::Missing &&
                     !platform::CanCreateFile(out_path, &error)) {
    log.Append(FormatText(FMT_READ_CANNOT_CREATE_OUT, out, platform::ErrorText(error).c_str()));
    return RUN_FILE_ERROR;
  }
  return std::nullopt;
}

// Read's page loop over the whole flash into `temp`: once with `request.read_once`,
// else twice, each page saved once two reads of it agree (the protocol carries no
// checksum: a bit or an address flipped on the line gives a page that differs from the
// flash). `read_again` counts the pages confirmed only by a further read; `second_read`
// says the second pass's progress has been shown. Returns how the loop ended.
PageLoop ReadWholeFlash(const BoundRun& run, const BridgeLink& link, platform::FileBeside& temp,
                        int& read_again, bool& second_read) {
  const RunRequest& request = run.Request();
  const auto save = [&](const std::uint8_t* flash_page) {
    return temp.Write(flash_page, PAGE_BYTES) ? LoopEnd::Complete : LoopEnd::Refused;
  };
  // One estimate over both reads: the figure shown covers the whole run.
  ReadEstimate pace(run.Time(), LINE_MS_PER_READ_PAGE);
  const RunSpan first_read{.before = 0, .total = request.read_once ? FLASH_PAGES : 2 * FLASH_PAGES};
  PageLoop loop;
  if (request.read_once) {
    loop = ReadPages(
        run, link, FLASH_PAGES, RunProgress::Phase::Reading, FMT_READ_PROGRESS,
        [&](int, const std::uint8_t* flash_page, PageLoop&) { return save(flash_page); }, &pace,
        nullptr, first_read);
  } else {
    // The protocol carries no checksum: a bit or an address flipped on the line gives a
    // page that differs from the flash. Each page is saved once two reads of it agree.
    std::vector<std::uint8_t> first(FLASH_BYTES);
    loop = ReadPages(
        run, link, FLASH_PAGES, RunProgress::Phase::Reading, FMT_READ_PROGRESS,
        [&](int index, const std::uint8_t* flash_page, PageLoop&) {
          std::copy_n(flash_page, PAGE_BYTES, first.begin() + std::ptrdiff_t(index) * PAGE_BYTES);
          return LoopEnd::Complete;
        },
        &pace, nullptr, first_read);
    if (loop.end == LoopEnd::Complete) {
      second_read = true;
      loop = ReadPages(
          run, link, FLASH_PAGES, RunProgress::Phase::Reading, FMT_READ_SECOND_PROGRESS,
          [&](int index, const std::uint8_t* flash_page, PageLoop& at) {
            std::uint8_t* kept = first.data() + std::ptrdiff_t(index) * PAGE_BYTES;
            if (!BytesEqual(kept, flash_page, static_cast<int>(PAGE_BYTES))) {
              if (const LoopEnd end = ReadUntilTwoAlike(link, index, kept, flash_page, at);
                  end != LoopEnd::Complete)
                return end;
              ++read_again;
            }
            return save(kept);
          },
          &pace, nullptr, {.before = FLASH_PAGES, .total = first_read.total});
    }
  }
  return loop;
}

// Read's ending, after flash mode was left: what ended the page loop early (the backup
// then not written), or the backup moved into its place (`temp` committed by the
// request's policy) and the line that says so; returns the run's result.
RunResult EndRead(LogView& log, const PageLoop& loop, platform::FileBeside& temp, const RunRequest& request,
                  const std::string& out_path, int read_again, bool second_read) {
  const char* out = out_path.c_str();
  // The progress text has no line end of its own: a failure starts on the next line.
  if (loop.end != LoopEnd::Complete && (loop.index > 0 || second_read)) log.Append("\n");

  switch (loop.end) {
    case LoopEnd::ShortRead:
      ReportShortRead(log, loop);
      log.Append(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_SHORT_READ;
    case LoopEnd::Surplus:
      ReportSurplus(log, loop);
      log.Append(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_PORT_ERROR;
    case LoopEnd::Refused:
      log.Append(FormatText(FMT_READ_CANNOT_WRITE, out, platform::ErrorText(temp.Error()).c_str()));
      log.Append(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_FILE_ERROR;
    case LoopEnd::Unconfirmed:
      log.Append(FormatText(FMT_READ_NEVER_ALIKE, SectorOf(loop.index), PageOf(loop.index),
                           2 + READ_AGAIN_AT_MOST));
      log.Append(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_MISMATCH;
    case LoopEnd::Aborted:
      ReportStopped(log, loop);
      log.Append(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_ABORTED;
    case LoopEnd::Complete:
      break;
  }
  if (!temp.Commit(request.out_policy == OutputPolicy::Replace ? platform::ExistingFile::Replace
                                                           : platform::ExistingFile::Keep)) {
    log.Append("\n");
    log.Append(FormatText(FMT_READ_CANNOT_WRITE, out, platform::ErrorText(temp.Error()).c_str()));
    log.Append(FormatText(FMT_READ_NOT_WRITTEN, out));
    return RUN_FILE_ERROR;
  }
  log.Replace(FormatText(FMT_READ_SAVED, FLASH_PAGES, int(FLASH_BYTES), out));
  if (request.read_once) {
    log.Append(TXT_READ_ONCE);
  } else if (read_again == 1) {
    log.Append(TXT_READ_ONE_PAGE_AGAIN);
  } else if (read_again > 1) {
    log.Append(FormatText(FMT_READ_PAGES_AGAIN, read_again));
  }
  return RUN_OK;
}

}  // namespace

unsigned VerifyImageProc(void* front_end) {
  BoundRun run(front_end);
  if (!run.ImagePath()) {
    ReportNoImage(run.Log(), HelpLine::With);
    return RUN_NO_IMAGE;
  }
  std::vector<std::uint8_t> image;
  if (const auto refused = LoadImageToCheck(run, *run.ImagePath(), image)) return *refused;
  const int pages = static_cast<int>(image.size() / PAGE_BYTES);

  PortGuard port(INVALID_HANDLE_VALUE);
  BridgeLink link;
  if (const auto ended = OpenReadSession(run, pages, port, link)) return *ended;

  const PageCheck check = CheckPages(run, link, image);
  run.Outcome().pages_to_check = pages;
  run.Outcome().pages_checked = check.checked;
  run.Outcome().pages_differing = check.mismatches;
  CloseFlashMode(run, link, check);
  return EndVerify(run.Log(), check, pages);
}

unsigned ReadFlashProc(void* front_end) {
  BoundRun run(front_end);
  const RunRequest& request = run.Request();
  // The name the system gives the file: every line about it names that one.
  const std::string out_path = platform::StoredPath(request.out_path);
  const char* out = out_path.c_str();

  if (const auto refused = RefusedOutputPlace(run.Log(), request, out_path)) return *refused;
  platform::FileBeside temp(out_path);
  if (!temp.IsOpen()) {
    run.Log().Append(FormatText(FMT_READ_CANNOT_CREATE, out, platform::ErrorText(temp.Error()).c_str()));
    return RUN_FILE_ERROR;
  }

  PortGuard port(INVALID_HANDLE_VALUE);
  BridgeLink link;
  if (const auto ended = OpenReadSession(run, FLASH_PAGES, port, link)) return *ended;

  int read_again = 0;
  bool second_read = false;
  const PageLoop loop = ReadWholeFlash(run, link, temp, read_again, second_read);
  CloseFlashMode(run, link, loop);
  return EndRead(run.Log(), loop, temp, request, out_path, read_again, second_read);
}

ProbeResult ProbeBridgePort(const std::string& port_name, WireTrace* trace) {
  ProbeResult result;
  int error_number = 0;
  PortGuard port(OpenBridgePort(port_name, &error_number, trace));
  if (!port.IsOpen()) {
    result.error_number = error_number;
    switch (platform::ClassifyOpenError(error_number)) {
      case platform::OpenFailure::Busy:
        result.state = ProbeState::Busy;
        break;
      case platform::OpenFailure::NoPermission:
        result.state = ProbeState::NoPermission;
        break;
      case platform::OpenFailure::Missing:
        result.state = ProbeState::Missing;
        break;
      case platform::OpenFailure::Other:
        result.state = ProbeState::OpenFailed;
        break;
    }
    return result;
  }
  // A board that resets as its port opens answers after its boot messages.
  const bool answered =
      GreetBridge(BridgeLink{.port = port.Get(), .trace = trace}, 1, true, &result.reply);
  if (answered) {
    result.state = ProbeState::BridgeAnswers;
  } else if (result.reply.empty()) {
    result.state = ProbeState::NoAnswer;
  } else {
    result.state = ProbeState::OtherAnswer;
  }
  return result;
}
