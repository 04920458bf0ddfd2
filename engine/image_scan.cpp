#include "engine/image_scan.h"

#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/frames.h"
#include "engine/image_file.h"

using namespace tovrak;

namespace {

constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

}  // namespace

PageDigest::PageDigest() : m_checksum(FNV_OFFSET_BASIS) {}

void PageDigest::Add(const std::uint8_t* page) {
  ++m_pages;
  for (std::size_t i = 0; i < PAGE_BYTES; ++i) m_checksum = (m_checksum ^ page[i]) * FNV_PRIME;
}

ImageScan ScanImage(std::FILE* image, std::vector<std::uint8_t>* keep) {
  ImageScan scan;
  bool any_byte = false;
  std::uint8_t page[PAGE_BUFFER_SIZE];
  for (long index = 0; ReadImagePage(image, page); ++index) {
    any_byte = true;
    const bool blank = IsBlankPage(page);
    if (index >= FLASH_PAGES) {
      // Read on to the end all the same: the report names how much would be lost.
      if (!blank) ++scan.pages_beyond_flash;
      continue;
    }
    ++scan.pages_in_flash;
    scan.digest.Add(page);
    if (!blank) ++scan.pages_to_send;
    if (keep) keep->insert(keep->end(), page, page + PAGE_BYTES);
  }
  if (std::ferror(image)) {
    scan.verdict = ImageVerdict::ReadFailed;
  } else if (!any_byte) {
    // An empty file would be erased onto the flash and reported as written, and its
    // check would read "0 of 0 pages checked", as a match.
    scan.verdict = ImageVerdict::Empty;
  } else if (scan.pages_beyond_flash > 0) {
    // Data past the end of the flash would be dropped without a word, leaving a kit
    // that does not configure.
    scan.verdict = ImageVerdict::TooLarge;
  } else {
    scan.verdict = ImageVerdict::Usable;
  }
  return scan;
}

ImageScan ScanImageFile(const std::string& path, std::vector<std::uint8_t>* keep) {
  const ImageStream image = OpenImageFile(path);
  if (!image) {
    ImageScan not_opened;
    not_opened.verdict = ImageVerdict::CannotOpen;
    return not_opened;
  }
  return ScanImage(image.get(), keep);
}

void ReportRefusedImage(const ImageScan& scan, const std::string& path) {
  switch (scan.verdict) {
    case ImageVerdict::CannotOpen:
    case ImageVerdict::ReadFailed:
      ReportImageNotFound(path, HelpLine::With);
      break;
    case ImageVerdict::Empty:
      ReportImageEmpty(path);
      break;
    case ImageVerdict::TooLarge:
      ReportImageTooLarge(scan.pages_beyond_flash);
      break;
    case ImageVerdict::Usable:
      break;
  }
}
