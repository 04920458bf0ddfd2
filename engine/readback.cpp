#include "engine/readback.h"

#include <algorithm>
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

// Clears the run's flags on every way out: g_bJobRunning always, g_bAbortRequested
// only once the bridge has been taken out of flash mode (a stop asked for before
// that has not been answered yet).
class RunFlags {
 public:
  RunFlags() = default;
  RunFlags(const RunFlags&) = delete;
  RunFlags& operator=(const RunFlags&) = delete;
  ~RunFlags() {
    g_bJobRunning.store(0);
    if (m_leftFlashMode) g_bAbortRequested.store(0);
  }
  void LeftFlashMode() { m_leftFlashMode = true; }

 private:
  bool m_leftFlashMode = false;
};

// A stop asked for while the open blocked gave the open up: the run ends as stopped,
// with nothing sent, and the stop is answered.
bool StoppedDuringOpen(const PortGuard& port, RunFlags& flags) {
  if (port.IsOpen() || !g_bAbortRequested.load()) return false;
  flags.LeftFlashMode();  // never entered
  return true;
}

std::uint8_t SectorOf(int index) { return static_cast<std::uint8_t>(index / PAGES_PER_SECTOR); }
std::uint8_t PageOf(int index) { return static_cast<std::uint8_t>(index % PAGES_PER_SECTOR); }

// Opens the port and brings the bridge into flash mode as the bench procedures do.
// Unlike them the second "AT" reply is examined: without a bridge every page read
// would only wait out its full patience before failing.
bool OpenFlashMode(const std::string& port_name, const PortGuard& port, const BridgeLink& link,
                   RunOutcome& outcome) {
  if (!port.IsOpen()) {
    ReportPortNotOpened(port_name, HelpLine::With);
    return false;
  }
  constexpr FlashModeEntry READBACK_ENTRY{.pings = 2, .check_last_ping = true};
  if (const Entry entry = EnterFlashMode(link, READBACK_ENTRY, outcome); entry != Entry::Entered) {
    ReportEntry(entry, port_name, link, outcome);
    return false;
  }
  return true;
}

double Percent(int done, int total) { return total > 0 ? done * 100.0 / total : 100.0; }

// The page loop of verify and read: pages 0 to count - 1, each read whole, handed to
// `take` and shown as progress with the estimate of the seconds left. The abort flag is
// looked at before each page; a page that comes back short, one after which more bytes
// came than were asked for, or one that `take` refuses (false), ends the loop.
enum class LoopEnd { Complete, ShortRead, Surplus, Refused, Aborted };

struct PageLoop {
  LoopEnd end = LoopEnd::Complete;
  int index = 0;                // the page the loop ended at (count when complete)
  std::size_t short_count = 0;  // bytes of that page that came, when short
  int surplus_by = -1;          // Surplus: the page after whose read it showed
};

// The estimate of a read-back loop, on the run's clock: the assumed pace until enough
// pages were measured for their average to say more than the odd slow page; the figure
// shown never rises.
class ReadEstimate {
 public:
  explicit ReadEstimate(float ms_per_page) : m_msPerPage(ms_per_page) {}
  void PageStarts() { m_pageStart = CurrentClock().NowMs(); }
  // After a page: the seconds still needed for `left` pages.
  float PageDone(int done, int left) {
    m_msSpent += CurrentClock().NowMs() - m_pageStart;
    const float estimate = static_cast<float>(left) * m_msPerPage / 1000;
    if (estimate < m_best) m_best = estimate;
    if (done > PAGES_BEFORE_MEASURED_RATE)
      m_msPerPage = static_cast<float>(m_msSpent) / static_cast<float>(done);
    return m_best;
  }

 private:
  float m_msPerPage;
  std::int64_t m_pageStart = 0;
  std::int64_t m_msSpent = 0;
  float m_best = BEST_ESTIMATE_START_SECONDS;
};

template <typename Take>
PageLoop ReadPages(const BridgeLink& link, int count, RunProgress::Phase phase, const char* progress_format,
                   Take&& take, ReadEstimate* estimate = nullptr,
                   const char* estimate_format = nullptr) {
  PageLoop loop;
  std::uint8_t flash_page[PAGE_BUFFER_SIZE];
  // The estimate follows the flashing job's rules, so that the command line and the
  // JSON events show the same kind of figure for every run; the texts show it only where
  // the caller gives the estimate and its format (the check after a flash).
  ReadEstimate own_estimate(LINE_MS_PER_READ_PAGE);
  ReadEstimate& pace = estimate ? *estimate : own_estimate;
  for (; loop.index < count; ++loop.index) {
    const int index = loop.index;
    if (g_bAbortRequested.load()) {
      loop.end = LoopEnd::Aborted;
      break;
    }
    pace.PageStarts();
    loop.short_count = ReadPage(link, SectorOf(index), PageOf(index), flash_page);
    // A page that came back short is never taken, whatever part of it came.
    if (loop.short_count < PAGE_BYTES) {
      loop.end = LoopEnd::ShortRead;
      break;
    }
    // Bytes beyond the page (a late reply, a byte the line added) shift this page and
    // every one after it.
    if (SurplusWaiting(link)) {
      loop.end = LoopEnd::Surplus;
      loop.surplus_by = index;
      break;
    }
    if (!take(index, flash_page)) {
      loop.end = LoopEnd::Refused;
      break;
    }
    const float seconds = pace.PageDone(index + 1, count - index - 1);
    LogProgress({phase, index + 1, count, static_cast<double>(seconds)});
    if (estimate) {
      LogReplace(FormatText(estimate_format, Percent(index + 1, count), static_cast<double>(seconds)));
    } else {
      LogReplace(FormatText(progress_format, Percent(index + 1, count)));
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

// The closing frame carries the position of the next page the run would have read. A
// page read that did not come back whole may have been taken by the bridge as
// something else (a frame byte flipped on the line).
void CloseFlashMode(const BridgeLink& link, int position, bool short_read,
                    const std::string& port_name, RunOutcome& outcome, RunFlags& flags) {
  const BlockState block = short_read ? BlockState::MayBeOpen : BlockState::Closed;
  ReportLeave(LeaveFlashMode(link, SectorOf(position), PageOf(position), block), port_name,
              outcome);
  flags.LeftFlashMode();
}

void CloseFlashMode(const BridgeLink& link, const PageLoop& loop, const std::string& port_name,
                    RunOutcome& outcome, RunFlags& flags) {
  CloseFlashMode(link, loop.index, loop.end == LoopEnd::ShortRead, port_name, outcome, flags);
}

void CloseFlashMode(const BridgeLink& link, const PageCheck& check, const std::string& port_name,
                    RunOutcome& outcome, RunFlags& flags) {
  CloseFlashMode(link, check.checked, check.end == PageCheck::End::ShortRead, port_name, outcome,
                 flags);
}

void ReportShortRead(const PageLoop& loop) {
  LogAppend(FormatText(FMT_SHORT_READ, SectorOf(loop.index), PageOf(loop.index),
                       int(loop.short_count)));
}

void ReportSurplus(const PageLoop& loop) {
  LogAppend(FormatText(FMT_READ_SURPLUS, SectorOf(loop.surplus_by), PageOf(loop.surplus_by)));
}

void ReportStopped(const PageLoop& loop) {
  LogAppend(FormatText(FMT_READBACK_STOPPED, SectorOf(loop.index), PageOf(loop.index)));
}

}  // namespace

PageCheck CheckPages(const BridgeLink& link, const std::vector<std::uint8_t>& expected,
                     const float* ms_per_page) {
  const int pages = static_cast<int>(expected.size() / PAGE_BYTES);
  PageCheck check;
  std::optional<ReadEstimate> estimate;
  if (ms_per_page) estimate.emplace(*ms_per_page);
  const PageLoop loop = ReadPages(
      link, pages, RunProgress::Phase::Verifying, FMT_VERIFY_PROGRESS,
      [&](int index, const std::uint8_t* flash_page) {
        const std::uint8_t* expected_page = expected.data() + std::size_t(index) * PAGE_BYTES;
        if (!BytesEqual(expected_page, flash_page, static_cast<int>(PAGE_BYTES)))
          check.mismatches.push_back(index);
        return true;
      },
      estimate ? &*estimate : nullptr, FMT_VERIFY_PROGRESS_LEFT);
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
  if (!check.mismatches.empty())
    report += FormatText(FMT_VERIFY_MISMATCH_COUNT, int(check.mismatches.size()));
  return report;
}

unsigned VerifyImageProc(void* front_end) {
  BoundRun run(front_end);
  const RunRequest& request = run.Request();
  RunFlags flags;
  const std::optional<std::string> chosen_image = g_strImagePath.GetIfSet();
  const std::string port_name = g_strPortName.Get();

  if (!chosen_image) {
    ReportNoImage(HelpLine::With);
    return RUN_NO_IMAGE;
  }
  const std::string& image_path = *chosen_image;
  // Whole pages, as the flashing job sends them. An empty file is refused with the
  // rest: "0 of 0 pages checked" would read as a match.
  std::vector<std::uint8_t> image;
  const ImageScan scan = ScanImageFile(image_path, &image);
  if (scan.verdict != ImageVerdict::Usable) {
    ReportRefusedImage(scan, image_path);
    return RUN_FILE_ERROR;
  }
  if (!IsRecognised(scan.look) && !request.any_image) {
    ReportImageNotRecognised(scan.look, image_path);
    run.Outcome().image_not_recognised = true;
    return RUN_FILE_ERROR;
  }
  const int pages = static_cast<int>(image.size() / PAGE_BYTES);

  platform::LineLatency latency;
  PortGuard port(OpenBridgePort(port_name, nullptr, request.trace, &latency));
  if (port.IsOpen()) NoticeLatency(latency, pages, port_name, run.Outcome());
  const BridgeLink link{port.Get(), request.timing, request.trace};
  if (StoppedDuringOpen(port, flags)) return RUN_ABORTED;
  if (!OpenFlashMode(port_name, port, link, run.Outcome())) return RUN_PORT_ERROR;

  const PageCheck check = CheckPages(link, image);
  run.Outcome().pages_to_check = pages;
  run.Outcome().pages_checked = check.checked;
  run.Outcome().pages_differing = check.mismatches;
  CloseFlashMode(link, check, port_name, run.Outcome(), flags);
  LogReplace(CheckReport(check, pages));

  switch (check.end) {
    case PageCheck::End::ShortRead:
      LogAppend(FormatText(FMT_SHORT_READ, SectorOf(check.checked), PageOf(check.checked),
                           int(check.short_count)));
      return RUN_PORT_ERROR;
    case PageCheck::End::Surplus:
      LogAppend(FormatText(FMT_READ_SURPLUS, SectorOf(check.surplus_by), PageOf(check.surplus_by)));
      return RUN_PORT_ERROR;
    case PageCheck::End::Aborted:
      LogAppend(FormatText(FMT_READBACK_STOPPED, SectorOf(check.checked), PageOf(check.checked)));
      return RUN_ABORTED;
    case PageCheck::End::Complete:
      break;
  }
  if (!check.mismatches.empty()) return RUN_MISMATCH;
  LogAppend(TXT_VERIFY_ALL_MATCH);
  return RUN_OK;
}

unsigned ReadFlashProc(void* front_end) {
  BoundRun run(front_end);
  const RunRequest& request = run.Request();
  RunFlags flags;
  const std::string port_name = g_strPortName.Get();
  // The name the system gives the file ("backup.rpd." is stored as "backup.rpd" on
  // Windows): every line about it names that one.
  const std::string out_path = platform::StoredPath(request.out_path);
  const char* out = out_path.c_str();

  // A name that stands for a device (NUL, COM1.rpd on Windows) would open the device:
  // refused by that name before anything is opened.
  if (const std::string device = platform::DeviceNameOf(out_path); !device.empty()) {
    LogAppend(FormatText(FMT_READ_OUT_DEVICE, out, device.c_str()));
    return RUN_FILE_ERROR;
  }
  // Asked before the bridge is touched, so that nobody waits a minute to be refused;
  // the final move asks again. Even --force replaces only a regular file: a device
  // node or a FIFO would become a file, a symlink would be replaced instead of its target.
  const platform::PathKind out_kind = platform::KindOfPath(out_path);
  if (request.out_policy == OutputPolicy::KeepExisting && out_kind != platform::PathKind::Missing) {
    LogAppend(FormatText(FMT_READ_OUT_EXISTS, out));
    return RUN_FILE_ERROR;
  }
  if (out_kind == platform::PathKind::Other) {
    LogAppend(FormatText(FMT_READ_OUT_NOT_FILE, out));
    return RUN_FILE_ERROR;
  }
  platform::FileBeside temp(out_path);
  if (!temp.IsOpen()) {
    LogAppend(FormatText(FMT_READ_CANNOT_CREATE, out, platform::ErrorText(temp.Error()).c_str()));
    return RUN_FILE_ERROR;
  }

  platform::LineLatency latency;
  PortGuard port(OpenBridgePort(port_name, nullptr, request.trace, &latency));
  if (port.IsOpen()) NoticeLatency(latency, FLASH_PAGES, port_name, run.Outcome());
  const BridgeLink link{port.Get(), request.timing, request.trace};
  if (StoppedDuringOpen(port, flags)) return RUN_ABORTED;
  if (!OpenFlashMode(port_name, port, link, run.Outcome())) return RUN_PORT_ERROR;

  const PageLoop loop = ReadPages(
      link, FLASH_PAGES, RunProgress::Phase::Reading, FMT_READ_PROGRESS,
      [&](int, const std::uint8_t* flash_page) { return temp.Write(flash_page, PAGE_BYTES); });
  CloseFlashMode(link, loop, port_name, run.Outcome(), flags);
  // The progress text has no line end of its own: a failure starts on the next line.
  if (loop.end != LoopEnd::Complete && loop.index > 0) LogAppend("\n");

  switch (loop.end) {
    case LoopEnd::ShortRead:
      ReportShortRead(loop);
      LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_SHORT_READ;
    case LoopEnd::Surplus:
      ReportSurplus(loop);
      LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_PORT_ERROR;
    case LoopEnd::Refused:
      LogAppend(FormatText(FMT_READ_CANNOT_WRITE, out, platform::ErrorText(temp.Error()).c_str()));
      LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_FILE_ERROR;
    case LoopEnd::Aborted:
      ReportStopped(loop);
      LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
      return RUN_ABORTED;
    case LoopEnd::Complete:
      break;
  }
  if (!temp.Commit(request.out_policy == OutputPolicy::Replace ? platform::ExistingFile::Replace
                                                           : platform::ExistingFile::Keep)) {
    LogAppend("\n");
    LogAppend(FormatText(FMT_READ_CANNOT_WRITE, out, platform::ErrorText(temp.Error()).c_str()));
    LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
    return RUN_FILE_ERROR;
  }
  LogReplace(FormatText(FMT_READ_SAVED, FLASH_PAGES, int(FLASH_BYTES), out));
  return RUN_OK;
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
