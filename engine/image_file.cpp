#include "engine/image_file.h"

#include <cstring>

#include "engine/constants.h"
#include "engine/platform/files.h"

using namespace tovrak;

ImageStream OpenImageFile(const std::string& path) {
  return ImageStream(platform::OpenRegularFileForReading(path));
}

bool ReadImagePage(std::FILE* image, std::uint8_t* page, std::size_t* got_bytes) {
  const std::size_t got = std::fread(page, 1, PAGE_BYTES, image);
  if (got_bytes) *got_bytes = got;
  if (got == 0) return false;
  // Image files from FPGA tools end wherever their data end; that last page carries
  // configuration data too.
  if (got < PAGE_BYTES) std::memset(page + got, BLANK_BYTE, PAGE_BYTES - got);
  return true;
}
