/*
 * Judges an image file before a run uses it: what its bytes look like, how many pages it needs,
 * and whether it fits the flash. ScanImage feeds each page to a LookFinder until the look is
 * settled and, within the flash, to the digest, then picks a verdict from the counts.
 * LookOfImageFile drives the same LookFinder but stops reading early; both end in LookOfImage. The
 * remaining functions turn a verdict or a look into texts for the log.
 */
#include "engine/image_scan.h"

#include <algorithm>
#include <cstring>

#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/frames.h"
#include "engine/format.h"
#include "engine/image_file.h"
#include "engine/job_state.h"
#include "engine/platform/files.h"

using namespace tovrak;

namespace {

constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

constexpr std::uint8_t ZIP_LOCAL_HEADER[] = {'P', 'K', 0x03, 0x04};
constexpr std::uint8_t ZIP_EMPTY_ARCHIVE[] = {'P', 'K', 0x05, 0x06};
constexpr std::uint8_t ZIP_SPANNED[] = {'P', 'K', 0x07, 0x08};
constexpr std::uint8_t PDF_MAGIC[] = {'%', 'P', 'D', 'F', '-'};
constexpr std::uint8_t ELF_MAGIC[] = {0x7F, 'E', 'L', 'F'};

template <std::size_t N>
bool StartsWith(const std::uint8_t* head, std::size_t head_bytes, const std::uint8_t (&magic)[N]) {
  // The length is tested first, so memcmp never reads past the bytes the file gave.
  return head_bytes >= N && std::memcmp(head, magic, N) == 0;
}

// Printable ASCII, the usual white space and well-formed UTF-8; a sequence cut off by
// the end of a full head still counts. NUL and the other control bytes make data.
bool LooksLikeText(const std::uint8_t* head, std::size_t head_bytes) {
  if (head_bytes == 0) return false;
  std::size_t i = 0;
  while (i < head_bytes) {
    const std::uint8_t byte = head[i];
    if (byte < 0x80) {
      const bool space = byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
                         byte == '\r';
      if (!space && (byte < 0x20 || byte == 0x7F)) return false;
      ++i;
      continue;
    }
    std::size_t follow = 0;
    // 0xC0, 0xC1 and bytes above 0xF4 never occur in UTF-8, and 0x80 to 0xBF cannot start a
    // character; each of them makes the head data, so 0xFF padding is never text.
    if (byte >= 0xC2 && byte <= 0xDF) follow = 1;
    else if (byte >= 0xE0 && byte <= 0xEF) follow = 2;
    else if (byte >= 0xF0 && byte <= 0xF4) follow = 3;
    else return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      // A full head may have been cut inside a character, so 0xC3 as its last byte passes; in a
      // shorter head the file itself ends there, and the same byte makes it data.
      if (i + k >= head_bytes) return head_bytes == RECOGNITION_BYTES;
      if ((head[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

// The look of the bytes a pass has seen; fed in order, as they come from the file.
class LookFinder {
 public:
  // Copies into the head only what still fits, and searches for the first non-blank byte until one
  // is found. Offsets count from the first byte fed: after one blank 256-byte page, data at index
  // 3 of the next gives 256 + 3 = 259.
  void Add(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t to_head = std::min(count, RECOGNITION_BYTES - m_headBytes);
    std::memcpy(m_head + m_headBytes, bytes, to_head);
    m_headBytes += to_head;
    if (m_firstData < 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != BLANK_BYTE) {
          m_firstData = m_seen + long(i);
          m_firstDataByte = bytes[i];
          break;
        }
      }
    }
    m_seen += long(count);
  }
  // Whether a further byte could still change the look.
  bool Settled() const { return m_headBytes == RECOGNITION_BYTES && m_firstData >= 0; }
  ImageLook Look() const { return LookOfImage(m_head, m_headBytes, m_firstData, m_firstDataByte); }

 private:
  // Left uninitialised: only the first m_headBytes bytes are valid, so that count must go with it.
  std::uint8_t m_head[RECOGNITION_BYTES];
  std::size_t m_headBytes = 0;
  long m_seen = 0;
  long m_firstData = -1;
  std::uint8_t m_firstDataByte = BLANK_BYTE;
};

}  // namespace

bool IsRecognised(ImageLook look) {
  return look == ImageLook::RawData || look == ImageLook::Blank;
}

ImageLook LookOfImage(const std::uint8_t* head, std::size_t head_bytes, long first_data,
                      std::uint8_t first_data_byte) {
  if (first_data < 0) return ImageLook::Blank;
  const bool early = first_data < long(RECOGNITION_BYTES);
  // The order of the tests decides when several match: an early sync byte wins over every
  // signature below.
  if (early && first_data_byte == SYNC_BYTE) return ImageLook::RawData;
  if (StartsWith(head, head_bytes, ZIP_LOCAL_HEADER) ||
      StartsWith(head, head_bytes, ZIP_EMPTY_ARCHIVE) || StartsWith(head, head_bytes, ZIP_SPANNED))
    return ImageLook::Zip;
  if (StartsWith(head, head_bytes, PDF_MAGIC)) return ImageLook::Pdf;
  if (StartsWith(head, head_bytes, ELF_MAGIC)) return ImageLook::Elf;
  if (LooksLikeText(head, head_bytes)) return ImageLook::Text;
  // Comes after the text test, so a head that passes as text stays Text whatever its first byte
  // is.
  if (early && first_data_byte == SYNC_BYTE_BIT_REVERSED) return ImageLook::BitReversed;
  return ImageLook::Unknown;
}

std::optional<ImageLook> LookOfImageFile(const std::string& path) {
  const ImageStream image = OpenImageFile(path);
  if (!image) return std::nullopt;
  LookFinder finder;
  std::uint8_t chunk[RECOGNITION_BYTES];
  while (!finder.Settled()) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, image.get());
    if (got == 0) break;
    finder.Add(chunk, got);
  }
  // Checked even when the look is settled, since fread can deliver some bytes before it fails.
  if (std::ferror(image.get())) return std::nullopt;
  return finder.Look();
}

PageDigest::PageDigest() : m_checksum(FNV_OFFSET_BASIS) {}

void PageDigest::Add(const std::uint8_t* page) {
  ++m_pages;
  // FNV-1a order: XOR first, then multiply, with the unsigned product wrapping modulo 2^64.
  for (std::size_t i = 0; i < PAGE_BYTES; ++i) m_checksum = (m_checksum ^ page[i]) * FNV_PRIME;
}

ImageScan ScanImage(std::FILE* image, std::vector<std::uint8_t>* keep) {
  ImageScan scan;
  bool any_byte = false;
  std::uint8_t page[PAGE_BUFFER_SIZE];
  LookFinder look;
  std::size_t got = 0;
  for (long index = 0; ReadImagePage(image, page, &got); ++index) {
    any_byte = true;
    // Passing got instead of PAGE_BYTES keeps the 0xFF fill out of the head; with it, a short text
    // file would no longer pass as text.
    if (!look.Settled()) look.Add(page, got);
    const bool blank = IsBlankPage(page);
    // Pages past the flash are neither digested nor kept. If two follow and one is blank,
    // pages_beyond_flash is 1 and the image is too large; if both are blank, it stays usable.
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
  scan.look = look.Look();
  // ReadImagePage returns false for the end and for an error alike. The error is tested first
  // because a first read that fails also leaves any_byte false and would pass for an empty file.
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

void ReportRefusedImage(LogView& log, const ImageScan& scan, const std::string& path) {
  switch (scan.verdict) {
    case ImageVerdict::CannotOpen:
    case ImageVerdict::ReadFailed:
      ReportImageNotFound(log, path, HelpLine::With);
      break;
    case ImageVerdict::Empty:
      ReportImageEmpty(log, path);
      break;
    case ImageVerdict::TooLarge:
      ReportImageTooLarge(log, scan.pages_beyond_flash);
      break;
    case ImageVerdict::Usable:
      break;
  }
}

std::string ImageFileName(const std::string& path) {
  // A path without a separator comes back whole; one that ends in a separator gives an empty name.
  const std::size_t separator = path.find_last_of(platform::FOLDER_SEPARATORS);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string ImageNotRecognisedText(ImageLook look, const std::string& path) {
  std::string text = FormatText(FMT_IMAGE_NOT_RECOGNISED, ImageFileName(path).c_str());
  switch (look) {
    case ImageLook::Text: text += TXT_LOOKS_LIKE_TEXT; break;
    case ImageLook::Zip: text += TXT_LOOKS_LIKE_ZIP; break;
    case ImageLook::Pdf: text += TXT_LOOKS_LIKE_PDF; break;
    case ImageLook::Elf: text += TXT_LOOKS_LIKE_ELF; break;
    case ImageLook::BitReversed: text += TXT_LOOKS_BIT_REVERSED; break;
    case ImageLook::Unknown: text += TXT_LOOKS_UNKNOWN; break;
    // The looks that IsRecognised accepts add no hint to the message.
    case ImageLook::RawData:
    case ImageLook::Blank:
      break;
  }
  return text;
}

void ReportImageNotRecognised(LogView& log, ImageLook look, const std::string& path) {
  log.Append(ImageNotRecognisedText(look, path));
  log.Append(TXT_HELP_IMAGE);
}
