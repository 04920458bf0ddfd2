#include "engine/flash_job.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/clock.h"
#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/format.h"
#include "engine/frames.h"
#include "engine/image_file.h"
#include "engine/job_state.h"
#include "engine/serial_link.h"

using namespace tovrak;

namespace {

struct ImageScan {
  int nPageCount = 0;        // pages that are not blank, within the flash
  int nPagesBeyondFlash = 0;  // pages that are not blank at page index FLASH_PAGES or later
  bool bReadFailed = false;
};

ImageScan ScanImage(std::FILE* image) {
  ImageScan scan;
  std::uint8_t page[PAGE_BUFFER_SIZE];
  for (long index = 0; ReadImagePage(image, page); ++index) {
    if (IsBlankPage(page)) continue;
    if (index < FLASH_PAGES) {
      ++scan.nPageCount;
    } else {
      ++scan.nPagesBeyondFlash;
    }
  }
  scan.bReadFailed = std::ferror(image) != 0;
  return scan;
}

// The end of a run that found its image unusable before the bridge was touched.
unsigned ImageNotFound(const std::string& path) {
  ReportImageNotFound(path, HelpLine::With);
  return EndRun(RUN_FILE_ERROR);
}

void ShowCountdown(int seconds, int nPageCount) {
  LogProgress({RunProgress::Phase::Erasing, 0, nPageCount, double(seconds)});
  LogReplace(FormatText(FMT_ERASE_COUNTDOWN, seconds));
}

// Takes the bridge out of flash mode at the position the run has reached, closes the
// image and then the port, and clears the run's flags.
void CloseRun(PortGuard& port, ImageStream& image, std::uint8_t bySector, std::uint8_t byPage) {
  LeaveFlashMode(port.Get(), bySector, byPage);
  image.reset();
  port.Close();
  g_bJobRunning.store(0);
  g_bAbortRequested.store(0);
}

enum class LoopEnd { AllSectorsPassed, ImageEnded, ReadFailed, Aborted, PageRefused };

}  // namespace

unsigned FlashThreadProc(void* front_end) {
  BindFrontEnd(front_end);
  // Both names are taken once: the window may choose another port while this runs.
  const std::optional<std::string> chosen_image = g_strImagePath.GetIfSet();
  const std::string port_name = g_strPortName.Get();

  if (!chosen_image) {
    ReportNoImage(HelpLine::With);
    return EndRun(RUN_NO_IMAGE);
  }
  const std::string& image_path = *chosen_image;

  // The image is streamed twice, a page at a time: once to count the pages that will
  // be sent, once to send them. It is never held in memory as a whole.
  ImageScan scan;
  {
    ImageStream image = OpenImageFile(image_path);
    if (!image) return ImageNotFound(image_path);
    scan = ScanImage(image.get());
  }
  if (scan.bReadFailed) return ImageNotFound(image_path);
  // Data past the end of the flash would be dropped without a word, leaving a kit
  // that does not configure; such an image is refused before the bridge is touched.
  if (scan.nPagesBeyondFlash > 0) {
    ReportImageTooLarge(scan.nPagesBeyondFlash);
    return EndRun(RUN_FILE_ERROR);
  }
  const int nPageCount = scan.nPageCount;

  ImageStream pImage = OpenImageFile(image_path);
  if (!pImage) return ImageNotFound(image_path);

  PortGuard hPort(OpenBridgePort(port_name));
  if (!hPort.IsOpen()) {
    ReportPortNotOpened(port_name, HelpLine::With);
    pImage.reset();
    return EndRun(RUN_PORT_ERROR);
  }

  // Only the third reply counts: the first two may still carry what the bridge had
  // queued before the port was opened. The replies to the set-up are not examined: a
  // bridge that stops answering there shows up as a refused page.
  constexpr FlashModeEntry JOB_ENTRY{.pings = 3, .check_last_ping = true, .set_up_soft_ap = true};
  if (!EnterFlashMode(hPort.Get(), JOB_ENTRY)) {
    ReportNoBridge(port_name);
    pImage.reset();
    hPort.Close();
    return EndRun(RUN_PORT_ERROR);
  }

  std::uint8_t bySector = 0;
  std::uint8_t byPage = 0;
  constexpr std::uint8_t LOW_ADDRESS = 0;

  // A stop asked for while the bridge was being set up must not cost the operator
  // the flash contents: the bridge leaves flash mode before anything is erased.
  if (g_bAbortRequested.load()) {
    CloseRun(hPort, pImage, bySector, byPage);
    return RUN_ABORTED;
  }

  ShowCountdown(ERASE_WAIT_SECONDS, nPageCount);
  std::uint8_t frame[FRAME_SIZE];
  PortWrite(hPort.Get(), EncodeFrame(frame, OP_ERASE_ALL, bySector, byPage, LOW_ADDRESS),
            FRAME_SIZE);

  // The bridge gives no word when the erase is done; it is given the full wait.
  for (int i = 0; i < ERASE_COUNTDOWN_STEPS; ++i) {
    if (g_bAbortRequested.load()) {
      CloseRun(hPort, pImage, bySector, byPage);
      return RUN_ABORTED;
    }
    CurrentClock().SleepMs(ERASE_COUNTDOWN_STEP_MS);
    ShowCountdown(ERASE_WAIT_SECONDS - i / 2, nPageCount);
  }

  int nPagesDone = 0;
  float fMsPerPage = GetLinkTiming() == LinkTiming::Strict ? INITIAL_MS_PER_PAGE : LINE_MS_PER_PAGE;
  std::int64_t nMsSpent = 0;
  float fBestEstimate = BEST_ESTIMATE_START_SECONDS;
  std::uint8_t page_buffer[PAGE_BUFFER_SIZE];
  LoopEnd end = LoopEnd::AllSectorsPassed;

  for (;;) {
    const std::int64_t tPageStart = CurrentClock().NowMs();
    if (g_bAbortRequested.load()) {
      end = LoopEnd::Aborted;
      break;
    }
    if (std::feof(pImage.get()) || !ReadImagePage(pImage.get(), page_buffer)) {
      end = std::ferror(pImage.get()) ? LoopEnd::ReadFailed : LoopEnd::ImageEnded;
      break;
    }
    if (!IsBlankPage(page_buffer)) {
      if (ProgramPage(hPort.Get(), page_buffer, bySector, byPage) < 1) {
        LogAppend(FormatText(FMT_FLASH_ERROR, bySector, byPage));
        LogAppend(TXT_FLASH_ERROR_POWER);
        LogAppend(TXT_FLASH_ERROR_HELP);
        end = LoopEnd::PageRefused;
        break;
      }
      // The figures follow the pages programmed, not the position in the image, so
      // that blank gaps neither push the percent past 100 nor the estimate below 0.
      // For data in one run from the start of the image the two are the same.
      const int nPagesLeft = nPageCount - nPagesDone;
      const float fPercent = static_cast<float>(nPagesDone * 100.0 / nPageCount);
      const float fEstimate = nPagesLeft * fMsPerPage / 1000;
      if (fEstimate < fBestEstimate) fBestEstimate = fEstimate;
      LogProgress({RunProgress::Phase::Flashing, nPagesDone, nPageCount,
                   static_cast<double>(fBestEstimate)});
      LogReplace(FormatText(FMT_PROGRESS, static_cast<double>(fPercent),
                            static_cast<double>(fBestEstimate)));

      // The link's own pace stands until enough pages have been measured for their
      // average to say more than the odd slow page.
      ++nPagesDone;
      nMsSpent += CurrentClock().NowMs() - tPageStart;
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

  if (end == LoopEnd::AllSectorsPassed || end == LoopEnd::ImageEnded) {
    LogReplace(FormatText(FMT_COMPLETE, 100.0));
  } else if (end == LoopEnd::ReadFailed) {
    ReportImageNotFound(image_path, HelpLine::With);
  }
  CloseRun(hPort, pImage, bySector, byPage);

  switch (end) {
    case LoopEnd::AllSectorsPassed:
    case LoopEnd::ImageEnded:
      return RUN_OK;
    case LoopEnd::ReadFailed:
      return RUN_FILE_ERROR;
    case LoopEnd::Aborted:
      return RUN_ABORTED;
    case LoopEnd::PageRefused:
      return RUN_PAGE_REFUSED;
  }
  return RUN_OK;
}
