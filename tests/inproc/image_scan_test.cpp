// The image scan on small files: whole and partial pages, blank pages, the end of the
// flash, empty files, files that do not open or fail to read, and the digest that the
// flashing job compares its send pass with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/constants.h"
#include "engine/image_scan.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Fill(std::size_t count, std::uint8_t value) { return Bytes(count, value); }
Bytes Pages(int count, std::uint8_t value) { return Fill(std::size_t(count) * PAGE_BYTES, value); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

PageDigest DigestOf(const Bytes& pages) {
  PageDigest digest;
  for (std::size_t at = 0; at + PAGE_BYTES <= pages.size(); at += PAGE_BYTES)
    digest.Add(pages.data() + at);
  return digest;
}

TEST(ImageScan, CountsKeepsAndJudgesThePagesOfAFile) {
  constexpr std::uint8_t kData = 0x6A;
  const struct {
    const char* name;
    Bytes file;
    ImageVerdict verdict;
    int in_flash;
    int to_send;
    int beyond_flash;
  } cases[] = {
      {"empty", {}, ImageVerdict::Empty, 0, 0, 0},
      {"one byte", Fill(1, kData), ImageVerdict::Usable, 1, 1, 0},
      // A file of blank pages is an image: the flash then holds it as it is.
      {"part of a blank page", Fill(100, BLANK_BYTE), ImageVerdict::Usable, 1, 0, 0},
      {"blank gap, partial last page",
       Pages(1, 0x00) + Pages(1, BLANK_BYTE) + Fill(10, kData), ImageVerdict::Usable, 3, 2, 0},
      {"the whole flash", Pages(FLASH_PAGES, kData), ImageVerdict::Usable, FLASH_PAGES,
       FLASH_PAGES, 0},
      {"blank pages past the flash",
       Pages(FLASH_PAGES, kData) + Pages(2, BLANK_BYTE) + Fill(7, BLANK_BYTE),
       ImageVerdict::Usable, FLASH_PAGES, FLASH_PAGES, 0},
      // Counted to the end of the file, a partial page among them.
      {"data past the flash",
       Pages(FLASH_PAGES, BLANK_BYTE) + Pages(1, 0x00) + Pages(1, BLANK_BYTE) + Fill(9, 0x00),
       ImageVerdict::TooLarge, FLASH_PAGES, 0, 2},
  };
  tovrak_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "image.rpd").string();
    tovrak_test::WriteFileBytes(path, c.file);
    Bytes kept;

    const ImageScan scan = ScanImageFile(path, &kept);
    EXPECT_EQ(scan.verdict, c.verdict);
    EXPECT_EQ(scan.pages_in_flash, c.in_flash);
    EXPECT_EQ(scan.pages_to_send, c.to_send);
    EXPECT_EQ(scan.pages_beyond_flash, c.beyond_flash);
    // The pages within the flash are kept whole: the file's bytes, then 0xFF.
    ASSERT_EQ(kept.size(), std::size_t(c.in_flash) * PAGE_BYTES);
    const std::size_t from_file = std::min(c.file.size(), kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + long(from_file), c.file.begin()));
    EXPECT_TRUE(std::all_of(kept.begin() + long(from_file), kept.end(),
                            [](std::uint8_t b) { return b == BLANK_BYTE; }));
    EXPECT_TRUE(scan.digest == DigestOf(kept));
  }
}

TEST(ImageScan, PathsThatAreNoReadableFile) {
  tovrak_test::TempDir dir;
  const struct {
    const char* name;
    std::string path;
    ImageVerdict verdict;
  } cases[] = {
      {"missing", (dir / "missing.rpd").string(), ImageVerdict::CannotOpen},
      {"a folder", dir.Path().string(), ImageVerdict::CannotOpen},
      // A regular file whose first read fails (EIO): a read error, not an empty file.
      {"read error", "/proc/self/mem", ImageVerdict::ReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes kept;
    const ImageScan scan = ScanImageFile(c.path, &kept);
    EXPECT_EQ(scan.verdict, c.verdict);
    EXPECT_EQ(scan.pages_in_flash, 0);
    EXPECT_TRUE(kept.empty());
  }
}

// The send pass of the flashing job must read the very pages the scan counted.
TEST(PageDigest, EqualOnlyForTheSamePagesInTheSameOrder) {
  const Bytes a = Pages(1, 0x00);
  const Bytes b = Pages(1, 0x01);
  Bytes a_changed = a;
  a_changed.back() ^= 0x80;
  const PageDigest base = DigestOf(a + b);
  EXPECT_TRUE(DigestOf(a + b) == base);
  const struct {
    const char* name;
    Bytes pages;
  } others[] = {
      {"a page fewer", a},
      {"a page more", a + b + b},
      {"a blank page more", a + b + Pages(1, BLANK_BYTE)},
      {"in another order", b + a},
      {"one bit changed", a_changed + b},
      {"no page", {}},
  };
  for (const auto& other : others) EXPECT_FALSE(DigestOf(other.pages) == base) << other.name;
}

}  // namespace
