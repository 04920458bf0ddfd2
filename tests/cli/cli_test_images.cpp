/*
 * Builds repeatable test images and the texts expected at the end of a job, so tests can compare
 * flash contents and output exactly.
 */
#include "tests/cli/cli_test_images.h"

#include "tests/support/support.h"

#include "engine/constants.h"

using namespace tovrak;

namespace clitest {

const char kCompleteText[] = "100.00% complete\nPls power-down the gadget for the next step.";

std::string CheckedText(int pages) {
  return "100.00% complete\nAll " + std::to_string(pages) +
         " pages match\nPls power-down the gadget for the next step.";
}

std::vector<std::uint8_t> DataImage(int pages, int tail_bytes) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(pages) * PAGE_BYTES +
                                  static_cast<std::size_t>(tail_bytes));
  for (std::size_t i = 0; i < image.size(); ++i) {
    // Adding the page number shifts the pattern from page to page; the mask keeps these bytes
    // below 0x80, so none is 0xFF.
    image[i] = static_cast<std::uint8_t>((i * 13 + i / PAGE_BYTES) & 0x7F);
  }
  tovrak_test::ShapeLikeRawImage(image);
  return image;
}

std::vector<std::uint8_t> AsFlash(std::vector<std::uint8_t> image) {
  // Cuts a longer image as well as padding a shorter one.
  image.resize(FLASH_BYTES, BLANK_BYTE);
  return image;
}

}  // namespace clitest
