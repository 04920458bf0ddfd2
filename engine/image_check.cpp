/*
 * Refuses an unusable image in order: the no-image marker, before any scan, then the scan's
 * verdict, then its look.
 */
#include "engine/image_check.h"

#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/image_scan.h"
#include "engine/result.h"

using namespace tovrak;

RunResult CheckImageForRuns(LogView& log, const std::string& path, bool any_image) {
  if (path == EMPTY_TEXT) {
    ReportNoImage(log, HelpLine::With);
    return RUN_NO_IMAGE;
  }
  const ImageScan scan = ScanImageFile(path);
  if (scan.verdict != ImageVerdict::Usable) {
    ReportRefusedImage(log, scan, path);
    return RUN_FILE_ERROR;
  }
  // `any_image` waives only the look; a refused verdict has already returned above.
  if (IsRecognised(scan.look) || any_image) return RUN_OK;
  ReportImageNotRecognised(log, scan.look, path);
  return RUN_FILE_ERROR;
}
