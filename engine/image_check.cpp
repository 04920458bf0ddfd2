#include "engine/image_check.h"

#include <cstdio>

#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/frames.h"
#include "engine/image_file.h"
#include "engine/job_state.h"
#include "engine/result.h"

using namespace tovrak;

RunResult CheckImageForRuns(const std::string& path) {
  if (path == EMPTY_TEXT) {
    ReportNoImage(HelpLine::With);
    return RUN_NO_IMAGE;
  }
  ImageStream image = OpenImageFile(path);
  if (!image) {
    ReportImageNotFound(path, HelpLine::With);
    return RUN_FILE_ERROR;
  }
  std::uint8_t page[PAGE_BUFFER_SIZE];
  long index = 0;
  int pages_beyond_flash = 0;
  for (; ReadImagePage(image.get(), page); ++index) {
    if (index >= FLASH_PAGES && !IsBlankPage(page)) ++pages_beyond_flash;
  }
  if (std::ferror(image.get())) {
    ReportImageNotFound(path, HelpLine::With);
    return RUN_FILE_ERROR;
  }
  if (index == 0) {
    ReportImageEmpty(path);
    return RUN_FILE_ERROR;
  }
  if (pages_beyond_flash > 0) {
    ReportImageTooLarge(pages_beyond_flash);
    return RUN_FILE_ERROR;
  }
  return RUN_OK;
}
