#include "engine/flash_job.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#include "engine/image_file.h"
#include "engine/image_scan.h"
#include "engine/job_state.h"
#include "engine/platform/files.h"
#include "engine/platform/serial.h"
#include "engine/readback.h"
#include "engine/serial_link.h"

using namespace tovrak;

namespace {

// The file held open was written, cut, grown or replaced since `before` was taken.
// A file whose identity cannot be read counts as unchanged here; the digest of the
// pages (image_scan.h) still catches what changed.
struct ImageAtStart {
  bool known = false;  // whether the system told the identity
  platform::FileIdentity identity{};
};

bool ImageChanged(std::FILE* image, const ImageAtStart& before) {
  platform::FileIdentity now{};
  return before.known && (!platform::IdentityOf(image, now) || now != before.identity);
}

// The end of a run that found its image unusable before the bridge was touched.
RunResult ImageNotFound(LogView& log, const std::string& path) {
  ReportImageNotFound(log, path, HelpLine::With);
  return RUN_FILE_ERROR;
}

void ShowCountdown(LogView& log, int seconds, int nPageCount) {
  log.Progress({RunProgress::Phase::Erasing, 0, nPageCount, double(seconds)});
  log.Replace(FormatText(FMT_ERASE_COUNTDOWN, seconds));
}

// Takes the bridge out of flash mode at the position the run has reached (saying so
// when the bridge does not answer after it), and closes the image and then the port.
void CloseRun(LogView& log, PortGuard& port, const BridgeLink& link, ImageStream& image,
              std::uint8_t bySector, std::uint8_t byPage, BlockState block,
              const std::string& port_name, RunOutcome& outcome) {
  ReportLeave(log, LeaveFlashMode(link, bySector, byPage, block), port_name, outcome);
  image.reset();
  port.Close();
}

// The bridge gives no word on the erase, and an erase frame that a byte lost or
// flipped on the line spoiled leaves the old contents under the pages about to be
// programmed, which no acknowledgement would show. Page 0 and page ERASE_CHECK_PAGE of
// every sector are read back and must be blank. Returns false, having said which page
// was not, otherwise; `block` is then MayBeOpen when a page did not come back whole.
bool FlashErased(LogView& log, const BridgeLink& link, BlockState& block) {
  std::uint8_t page_buffer[PAGE_BUFFER_SIZE];
  auto blank = [&](int sector, int page) {
    const std::size_t got = ReadPage(link, std::uint8_t(sector), std::uint8_t(page), page_buffer);
    if (got < PAGE_BYTES) {
      log.Append(FormatText(FMT_ERASE_NOT_CONFIRMED, sector, page, int(got)));
      block = BlockState::MayBeOpen;
      return false;
    }
    if (!IsBlankPage(page_buffer)) {
      log.Append(FormatText(FMT_NOT_ERASED, sector, page));
      return false;
    }
    return true;
  };
  bool erased = blank(0, 0);
  for (int sector = 0; erased && sector < FLASH_SECTORS; ++sector)
    erased = blank(sector, ERASE_CHECK_PAGE);
  if (!erased) {
    log.Append(TXT_FLASH_ERROR_POWER);
    log.Append(TXT_FLASH_ERROR_HELP);
  }
  return erased;
}

enum class LoopEnd { AllSectorsPassed, ImageEnded, ReadFailed, ImageChanged, Aborted, PageRefused };

// The check after the last page, while the bridge is still in flash mode: the pages
// the job read from the image are read back and compared with what was sent. The
// completion text then holds the completion line, what the check found, and only then
// the request to power down, the last step that needs the gadget powered.
RunResult CheckWrittenPages(BoundRun& run, const BridgeLink& link,
                            const std::vector<std::uint8_t>& sent, float ms_per_page) {
  RunOutcome& outcome = run.Outcome();
  const PageCheck check = CheckPages(run, link, sent, &ms_per_page);
  const int pages = static_cast<int>(sent.size() / PAGE_BYTES);
  outcome.pages_to_check = pages;
  outcome.pages_checked = check.checked;
  outcome.pages_differing = check.mismatches;
  const int sector = check.checked / PAGES_PER_SECTOR;
  const int page = check.checked % PAGES_PER_SECTOR;
  std::string text = FormatText(FMT_WRITTEN, 100.0);
  RunResult result = RUN_OK;
  switch (check.end) {
    case PageCheck::End::Complete:
      if (check.mismatches.empty()) {
        text += FormatText(FMT_CHECK_ALL_MATCH, pages);
      } else {
        text += CheckReport(check, pages);
        result = RUN_MISMATCH;
      }
      break;
    case PageCheck::End::ShortRead:
      text += CheckReport(check, pages) +
              FormatText(FMT_SHORT_READ, sector, page, int(check.short_count)) +
              TXT_WRITTEN_NOT_CHECKED;
      result = RUN_PORT_ERROR;
      break;
    case PageCheck::End::Surplus:
      text += CheckReport(check, pages) +
              FormatText(FMT_READ_SURPLUS, check.surplus_by / PAGES_PER_SECTOR,
                         check.surplus_by % PAGES_PER_SECTOR) +
              TXT_WRITTEN_NOT_CHECKED;
      result = RUN_PORT_ERROR;
      break;
    case PageCheck::End::Aborted:
      text += CheckReport(check, pages) + FormatText(FMT_READBACK_STOPPED, sector, page) +
              TXT_WRITTEN_NOT_CHECKED;
      result = RUN_ABORTED;
      break;
  }
  // The verdict comes last, so that the power-down request above it is not taken for
  // the end of a job that succeeded.
  const std::string verdict = MismatchVerdict(check.mismatches, true);
  run.Log().Replace(text + TXT_POWER_DOWN + (verdict.empty() ? "" : "\n" + verdict));
  return result;
}

// What one flashing job carries from step to step. The image is opened before the port
// and closed before it on every way out (CloseRun, or the explicit resets of the early
// ends); the members' order keeps that for a way out that leaves both to the destructor.
struct FlashJob {
  FlashJob(BoundRun& bound, std::string image)
      : run(bound), log(bound.Log()), request(bound.Request()), image_path(std::move(image)),
        port_name(bound.PortName()) {}

  BoundRun& run;
  LogView& log;
  const RunRequest& request;
  const std::string image_path;
  const std::string port_name;

  // Open and scan.
  ImageStream pImage;
  ImageAtStart before;
  ImageScan scan;
  int nPageCount = 0;
  bool keep_sent = false;
  std::vector<std::uint8_t> sent;  // with verify: the pages read from the image, in order
  float fMsPerReadPage = 0.0f;
  float fCheckSeconds = 0.0f;

  // The port and the bridge.
  PortGuard hPort{INVALID_HANDLE_VALUE};
  BridgeLink link;

  // Where the job has come: the frame of the next page, and how the page loop ended.
  std::uint8_t bySector = 0;
  std::uint8_t byPage = 0;
  int nPagesDone = 0;  // pages programmed, as the progress counts them
  LoopEnd end = LoopEnd::AllSectorsPassed;
  PageDigest sent_digest;
};

// Opens the image, scans it once and rewinds it for the page loop; sets the page count,
// whether the sent pages are kept for the check, and the check's share of the estimate.
// Returns the run's result when the image is unusable (reported, the bridge untouched),
// nothing when the job goes on.
std::optional<RunResult> OpenAndScanImage(FlashJob& job) {
  const std::string& image_path = job.image_path;
  // The image is streamed twice, a page at a time: once to count the pages that will
  // be sent, once to send them. It is never held in memory as a whole. The file stays
  // open between the passes, and what is sent must be what was counted: a file
  // written, cut, grown or replaced meanwhile ends the run as a failure.
  job.pImage = OpenImageFile(image_path);
  if (!job.pImage) return ImageNotFound(job.log, image_path);
  job.before.known = platform::IdentityOf(job.pImage.get(), job.before.identity);
  job.scan = ScanImage(job.pImage.get());
  const ImageScan& scan = job.scan;
  // A read error is told as such even when the file changed as well.
  if (scan.verdict != ImageVerdict::ReadFailed && ImageChanged(job.pImage.get(), job.before)) {
    ReportImageChanged(job.log, image_path);
    return RUN_FILE_ERROR;
  }
  if (scan.verdict != ImageVerdict::Usable) {
    ReportRefusedImage(job.log, scan, image_path);
    return RUN_FILE_ERROR;
  }
  // A README, a ZIP or the FPGA tools' other outputs would erase the kit and be
  // written as if they were its configuration.
  if (!IsRecognised(scan.look) && !job.request.any_image) {
    ReportImageNotRecognised(job.log, scan.look, image_path);
    job.run.Outcome().image_not_recognised = true;
    return RUN_FILE_ERROR;
  }
  job.nPageCount = scan.pages_to_send;
  if (std::fseek(job.pImage.get(), 0, SEEK_SET) != 0) return ImageNotFound(job.log, image_path);
  std::clearerr(job.pImage.get());
  job.keep_sent = job.request.verify;
  // The estimate covers the check too: every page the job passes is read back.
  job.fMsPerReadPage =
      job.request.timing == LinkTiming::Strict ? INITIAL_MS_PER_PAGE : LINE_MS_PER_READ_PAGE;
  job.fCheckSeconds = job.keep_sent ? scan.pages_in_flash * job.fMsPerReadPage / 1000 : 0.0f;
  return std::nullopt;
}

// Opens the port (OpenBridgePort) and tells of a slow adapter. Returns the run's
// result when the port did not open or a stop came during the open (the image closed,
// nothing sent), nothing when the job goes on.
std::optional<RunResult> OpenPort(FlashJob& job) {
  platform::LineLatency latency;
  job.hPort =
      PortGuard(OpenBridgePort(job.port_name, nullptr, job.request.trace, &latency, job.run.Stop()));
  // An open can take long (a Bluetooth port, a driver that hangs): a stop asked for
  // meanwhile gives the open up (or closes the port it gave) and ends the run before
  // anything is sent.
  if (job.run.StopRequested()) {
    job.pImage.reset();
    job.hPort.Close();
    return RUN_ABORTED;
  }
  if (!job.hPort.IsOpen()) {
    ReportPortNotOpened(job.log, job.port_name, HelpLine::With);
    job.pImage.reset();
    return RUN_PORT_ERROR;
  }
  NoticeLatency(job.log, latency, job.nPageCount + (job.keep_sent ? job.scan.pages_in_flash : 0),
                job.port_name, job.run.Outcome());
  return std::nullopt;
}

// Takes the bridge into flash mode (EnterFlashMode) and sets the job's link. Returns
// the run's result when the bridge refused, the line went away or a stop came during
// the set-up (the bridge out of flash mode again): the flash keeps what it held.
// Nothing when the job goes on to the erase.
std::optional<RunResult> EnterBridge(FlashJob& job) {
  // Only the third reply counts: the first two may still carry what the bridge had
  // queued before the port was opened. The replies to the set-up are not examined: a
  // bridge that stops answering there shows up as a refused page.
  job.link = BridgeLink{job.hPort.Get(), job.request.timing, job.request.trace};
  // The erase wait and the purge after it settle the input before the first read.
  constexpr FlashModeEntry JOB_ENTRY{
      .pings = 3, .check_last_ping = true, .set_up_soft_ap = true, .settle_reply = false};
  // A bridge that refused flash mode, or a line that went away, ends the run before the
  // erase frame: the flash keeps what it held.
  if (const Entry entry = EnterFlashMode(job.link, JOB_ENTRY, job.run.Outcome());
      entry != Entry::Entered) {
    ReportEntry(job.log, entry, job.port_name, job.link, job.run.Outcome());
    job.pImage.reset();
    job.hPort.Close();
    return RUN_PORT_ERROR;
  }

  // A stop asked for while the bridge was being set up must not cost the operator
  // the flash contents: the bridge leaves flash mode before anything is erased.
  if (job.run.StopRequested()) {
    CloseRun(job.log, job.hPort, job.link, job.pImage, job.bySector, job.byPage, BlockState::Closed,
             job.port_name, job.run.Outcome());
    return RUN_ABORTED;
  }
  return std::nullopt;
}

// Sends the erase frame, gives the erase its full wait with the countdown, drops what
// waited in the input, and checks that the flash was erased (FlashErased). Returns the
// run's result when a stop came during the wait or the erase was not confirmed (the
// bridge out of flash mode, the run closed), nothing when the page loop may begin.
std::optional<RunResult> EraseAndCheck(FlashJob& job) {
  constexpr std::uint8_t LOW_ADDRESS = 0;
  ShowCountdown(job.log, ERASE_WAIT_SECONDS, job.nPageCount);
  std::uint8_t frame[FRAME_SIZE];
  // From here on the flash may have been erased: the operator must power the gadget
  // down before anything else, whatever follows.
  job.run.Outcome().erase_frame_sent = true;
  PortWrite(job.link, EncodeFrame(frame, OP_ERASE_ALL, job.bySector, job.byPage, LOW_ADDRESS),
            FRAME_SIZE);

  // The bridge gives no word when the erase is done; it is given the full wait.
  for (int i = 0; i < ERASE_COUNTDOWN_STEPS; ++i) {
    if (job.run.StopRequested()) {
      CloseRun(job.log, job.hPort, job.link, job.pImage, job.bySector, job.byPage, BlockState::Closed,
               job.port_name, job.run.Outcome());
      return RUN_ABORTED;
    }
    job.run.Time().SleepMs(ERASE_COUNTDOWN_STEP_MS);
    ShowCountdown(job.log, ERASE_WAIT_SECONDS - i / 2, job.nPageCount);
  }
  // The replies of the set-up were not waited for beyond their 200 ms: one that came
  // late, or text the bridge sent unasked, would now be read as the first page's
  // acknowledgement. No reply is due here, so whatever waited is dropped, once.
  PurgeLinkInput(job.link);
  if (BlockState block = BlockState::Closed; !FlashErased(job.log, job.link, block)) {
    CloseRun(job.log, job.hPort, job.link, job.pImage, job.bySector, job.byPage, block, job.port_name,
             job.run.Outcome());
    return RUN_PAGE_REFUSED;
  }
  job.run.Outcome().erase_confirmed = true;
  return std::nullopt;
}

// The page loop: reads the image a page at a time from where the scan rewound it,
// programs every page that is not blank at the job's position and moves the position
// on, with the progress and the estimate after each page programmed. Ends at the end of
// the flash or of the image, at a stop, a read error, a changed file or a refused page
// (the last one reported here); sets job.end, and keeps the sent pages for the check.
void SendPages(FlashJob& job) {
  int& nPagesDone = job.nPagesDone;
  float fMsPerPage =
      job.request.timing == LinkTiming::Strict ? INITIAL_MS_PER_PAGE : LINE_MS_PER_PAGE;
  std::int64_t nMsSpent = 0;
  float fBestEstimate = BEST_ESTIMATE_START_SECONDS;
  std::uint8_t page_buffer[PAGE_BUFFER_SIZE];
  const int nPageCount = job.nPageCount;
  std::uint8_t& bySector = job.bySector;
  std::uint8_t& byPage = job.byPage;
  LoopEnd& end = job.end;

  for (;;) {
    const std::int64_t tPageStart = job.run.Time().NowMs();
    if (job.run.StopRequested()) {
      end = LoopEnd::Aborted;
      break;
    }
    if (ImageChanged(job.pImage.get(), job.before)) {
      end = LoopEnd::ImageChanged;
      break;
    }
    if (std::feof(job.pImage.get()) || !ReadImagePage(job.pImage.get(), page_buffer)) {
      end = std::ferror(job.pImage.get()) ? LoopEnd::ReadFailed : LoopEnd::ImageEnded;
      break;
    }
    job.sent_digest.Add(page_buffer);
    if (job.keep_sent) job.sent.insert(job.sent.end(), page_buffer, page_buffer + PAGE_BYTES);
    if (!IsBlankPage(page_buffer)) {
      if (!ProgramPage(job.link, page_buffer, bySector, byPage)) {
        job.log.Append(FormatText(FMT_FLASH_ERROR, bySector, byPage));
        job.log.Append(TXT_FLASH_ERROR_POWER);
        job.log.Append(TXT_FLASH_ERROR_HELP);
        end = LoopEnd::PageRefused;
        break;
      }
      // The figures follow the pages programmed, not the position in the image, so
      // that blank gaps neither push the percent past 100 nor the estimate below 0.
      // For data in one run from the start of the image the two are the same.
      const int nPagesLeft = std::max(nPageCount - nPagesDone, 0);
      const float fPercent =
          static_cast<float>(nPageCount > 0 ? nPagesDone * 100.0 / nPageCount : 100.0);
      const float fEstimate = nPagesLeft * fMsPerPage / 1000 + job.fCheckSeconds;
      if (fEstimate < fBestEstimate) fBestEstimate = fEstimate;
      job.log.Progress({RunProgress::Phase::Flashing, nPagesDone, nPageCount,
                   static_cast<double>(fBestEstimate)});
      job.log.Replace(FormatText(FMT_PROGRESS, static_cast<double>(fPercent),
                            static_cast<double>(fBestEstimate)));

      // The link's own pace stands until enough pages have been measured for their
      // average to say more than the odd slow page.
      ++nPagesDone;
      nMsSpent += job.run.Time().NowMs() - tPageStart;
      if (nPagesDone > PAGES_BEFORE_MEASURED_RATE) {
        fMsPerPage = static_cast<float>(nMsSpent) / static_cast<float>(nPagesDone);
      }
    }
    if (byPage == PAGES_PER_SECTOR - 1) {
      ++bySector;
      if (bySector >= FLASH_SECTORS) break;  // byPage stays 255
    }
    ++byPage;
  }
}

// After the page loop, still in flash mode: whether what was sent is the image that was
// scanned, how far the job came (into the outcome), and then, for a loop that passed the
// image, the check of the written pages (with verify) or the completion line; for a loop
// that ended on the file, its report. Returns the check's result (RUN_OK without one).
RunResult ReadBack(FlashJob& job) {
  // A pass that read fewer or other pages than the scan counted (a file cut short, or
  // rewritten in place) sent something else than the image: no success.
  const bool passed = job.end == LoopEnd::AllSectorsPassed || job.end == LoopEnd::ImageEnded;
  if (passed &&
      (ImageChanged(job.pImage.get(), job.before) || job.sent_digest != job.scan.digest)) {
    job.end = LoopEnd::ImageChanged;
  }
  const LoopEnd end = job.end;
  job.run.Outcome().pages_passed =
      std::min(job.bySector * PAGES_PER_SECTOR + job.byPage, FLASH_PAGES);
  job.run.Outcome().pages_programmed = job.nPagesDone;
  job.run.Outcome().image_written = end == LoopEnd::AllSectorsPassed || end == LoopEnd::ImageEnded;
  RunResult checked = RUN_OK;
  if ((end == LoopEnd::AllSectorsPassed || end == LoopEnd::ImageEnded) && job.keep_sent) {
    checked = CheckWrittenPages(job.run, job.link, job.sent, job.fMsPerReadPage);
  } else if (end == LoopEnd::AllSectorsPassed || end == LoopEnd::ImageEnded) {
    job.log.Replace(FormatText(FMT_COMPLETE, 100.0));
  } else if (end == LoopEnd::ReadFailed) {
    ReportImageNotFound(job.log, job.image_path, HelpLine::With);
  } else if (end == LoopEnd::ImageChanged) {
    ReportImageChanged(job.log, job.image_path);
  }
  return checked;
}

// The ending: the bridge out of flash mode at the position reached (CloseRun, told
// whether a page block may have been left open), and the run's result from how the page
// loop ended and what the check found.
RunResult FinishJob(FlashJob& job, RunResult checked) {
  const LoopEnd end = job.end;
  // A check that ended in a short read may have left a page block of the bridge's open,
  // as a refused page may.
  const bool block_may_be_open = end == LoopEnd::PageRefused || checked == RUN_PORT_ERROR;
  CloseRun(job.log, job.hPort, job.link, job.pImage, job.bySector, job.byPage,
           block_may_be_open ? BlockState::MayBeOpen : BlockState::Closed, job.port_name,
           job.run.Outcome());

  switch (end) {
    case LoopEnd::AllSectorsPassed:
    case LoopEnd::ImageEnded:
      return checked;
    case LoopEnd::ReadFailed:
    case LoopEnd::ImageChanged:
      return RUN_FILE_ERROR;
    case LoopEnd::Aborted:
      return RUN_ABORTED;
    case LoopEnd::PageRefused:
      return RUN_PAGE_REFUSED;
  }
  return RUN_OK;
}

}  // namespace

unsigned FlashThreadProc(void* front_end) {
  // The image and the port are the run's own copies: the window may choose another port
  // while this runs.
  BoundRun run(front_end);
  if (!run.ImagePath()) {
    ReportNoImage(run.Log(), HelpLine::With);
    return RUN_NO_IMAGE;
  }
  FlashJob job(run, *run.ImagePath());
  if (const auto ended = OpenAndScanImage(job)) return *ended;
  if (const auto ended = OpenPort(job)) return *ended;
  if (const auto ended = EnterBridge(job)) return *ended;
  if (const auto ended = EraseAndCheck(job)) return *ended;
  SendPages(job);
  const RunResult checked = ReadBack(job);
  return FinishJob(job, checked);
}
