// The one pass over an image file that every run makes before it touches a bridge,
// and the rules it applies: the file is read as consecutive pages of PAGE_BYTES bytes
// (image_file.h: only regular files, a partial last page filled up with 0xFF as the
// flash holds it after an erase); a page of 0xFF only is blank and need not be sent;
// the flash holds FLASH_PAGES pages, and a page past them that is not blank is data the
// kit would lose. Every byte of the image passes here once, so whatever else a run
// learns from the data belongs in ImageScan as a further field.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

class LogView;

// The pages of one pass over an image, in order: their number and a checksum of their
// bytes (FNV-1a, 64 bits). Two passes read the same pages exactly when their digests
// are equal (up to a checksum collision).
class PageDigest {
 public:
  PageDigest();
  void Add(const std::uint8_t* page);  // PAGE_BYTES bytes
  bool operator==(const PageDigest&) const = default;

 private:
  int m_pages = 0;
  std::uint64_t m_checksum;
};

// What the first bytes of an image look like. Raw programming data for this flash
// begin with 0xFF padding and then the sync byte SYNC_BYTE within the first
// RECOGNITION_BYTES bytes (every image the FPGA tools write has it at offset 32); any
// other file is not recognised, and is told as what it looks like where that is cheap
// to tell. An image of 0xFF only (or of no byte) is Blank: it erases the flash, and
// keeps the handling of blank and empty images.
enum class ImageLook {
  RawData,      // 0xFF padding, then SYNC_BYTE within RECOGNITION_BYTES
  Blank,        // no byte other than 0xFF (or no byte at all)
  Text,         // printable ASCII or UTF-8 text
  Zip,          // "PK\x03\x04" and kin: a ZIP archive (also .docx, .jar)
  Pdf,          // "%PDF-"
  Elf,          // "\x7FELF": a program or library
  BitReversed,  // 0xFF padding, then SYNC_BYTE with its bits in reverse order
  Unknown,      // anything else, also a sync byte past RECOGNITION_BYTES
};

// Whether a run may write an image of this look without asking.
bool IsRecognised(ImageLook look);

// The look of an image whose first bytes are `head` (the first RECOGNITION_BYTES of
// the file, fewer when the file is shorter), when its first byte that is not 0xFF
// stands at `first_data` (anywhere in the file; -1 when there is none) and is
// `first_data_byte`.
ImageLook LookOfImage(const std::uint8_t* head, std::size_t head_bytes, long first_data,
                      std::uint8_t first_data_byte);

// Reads `path` (opened as OpenImageFile does) only as far as its look needs: the first
// RECOGNITION_BYTES, and further only while every byte is 0xFF. CannotOpen and
// ReadFailed give nullopt. For a front end that asks before a run starts; the run
// finds the same look in its ImageScan.
std::optional<ImageLook> LookOfImageFile(const std::string& path);

// Whether a run may use the image, and if not, why.
enum class ImageVerdict {
  Usable,
  CannotOpen,  // missing, no right, or no regular file (folder, device, FIFO)
  ReadFailed,  // a read failed partway
  Empty,       // not one byte
  TooLarge,    // pages past the end of the flash that are not blank
};

struct ImageScan {
  ImageVerdict verdict = ImageVerdict::CannotOpen;
  int pages_in_flash = 0;      // pages at index below FLASH_PAGES, blank ones included
  int pages_to_send = 0;       // of those, the pages that are not blank
  int pages_beyond_flash = 0;  // pages at index FLASH_PAGES or later that are not blank
  PageDigest digest;           // of the pages within the flash
  ImageLook look = ImageLook::Blank;  // of the bytes read
};

// Reads `image` from where it stands to its end. When `keep` is given, the pages within
// the flash are appended to it (whole pages, the last one padded). The verdict is
// ReadFailed, Empty, TooLarge or Usable, the first that applies in that order; the counts
// and the digest cover what was read before a failed read.
ImageScan ScanImage(std::FILE* image, std::vector<std::uint8_t>* keep = nullptr);

// Opens `path` as OpenImageFile does and scans it through; CannotOpen (nothing counted,
// nothing kept) when it does not open. The file is closed again before this returns.
ImageScan ScanImageFile(const std::string& path, std::vector<std::uint8_t>* keep = nullptr);

// Reports in `log` why the image at `path` is refused, with
// the texts every run uses for it: "File not found: " for CannotOpen and ReadFailed,
// "Image is empty: ", and the count of the pages past the flash; each with its help
// line. Reports nothing for Usable.
void ReportRefusedImage(LogView& log, const ImageScan& scan, const std::string& path);

// The file name of `path`: what follows its last folder separator.
std::string ImageFileName(const std::string& path);

// That the image at `path` is not recognised (FMT_IMAGE_NOT_RECOGNISED with its file
// name) and what it looks like, a line each.
std::string ImageNotRecognisedText(ImageLook look, const std::string& path);

// Reports ImageNotRecognisedText and the help line in the bound log view.
void ReportImageNotRecognised(LogView& log, ImageLook look, const std::string& path);
