// The image scan on small files: whole and partial pages, blank pages, the end of the
// flash, empty files, files that do not open or fail to read, and the digest that the
// flashing job compares its send pass with; what the first bytes of an image look like.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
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

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// The name of a look, for the messages of a failed check.
std::string Name(ImageLook look) {
  const char* names[] = {"RawData", "Blank", "Text", "Zip", "Pdf", "Elf", "BitReversed", "Unknown"};
  return names[int(look)];
}

// Both ways of learning the look of a file, the run's scan and the window's early look,
// must agree: the window asks exactly about what the run would refuse.
void ExpectLook(const std::string& path, ImageLook expected) {
  const ImageScan scan = ScanImageFile(path);
  EXPECT_EQ(Name(scan.look), Name(expected)) << "scan";
  const std::optional<ImageLook> early = LookOfImageFile(path);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(Name(*early), Name(expected)) << "early look";
}

TEST(ImageLook, TellsRawDataFromWhatElseAFileHolds) {
  const Bytes padding = Fill(32, BLANK_BYTE);
  const Bytes sync = Fill(1, SYNC_BYTE);
  const Bytes data = Pages(3, 0x00);
  Bytes utf8_cut = Text("Gr\xC3\xBC\xC3\x9F");  // "Gruess" in UTF-8, then cut in a sequence
  while (utf8_cut.size() < RECOGNITION_BYTES - 1) utf8_cut.push_back('x');
  utf8_cut.push_back(0xC3);
  utf8_cut = utf8_cut + Text("\xBC and more after the head");
  const struct {
    const char* name;
    Bytes file;
    ImageLook look;
  } cases[] = {
      {"padding, then the sync byte, as the FPGA tools write", padding + sync + data,
       ImageLook::RawData},
      {"the sync byte without padding", sync + data, ImageLook::RawData},
      {"the sync byte as the last byte of the first 4 KiB",
       Fill(RECOGNITION_BYTES - 1, BLANK_BYTE) + sync + data, ImageLook::RawData},
      {"the sync byte just past the first 4 KiB", Fill(RECOGNITION_BYTES, BLANK_BYTE) + sync + data,
       ImageLook::Unknown},
      {"0xFF only: an erase", Pages(2, BLANK_BYTE), ImageLook::Blank},
      {"no byte", {}, ImageLook::Blank},
      {"a README", Text("# tovraktool\n\nWrites the kit's flash.\r\n\tSee below.\n"),
       ImageLook::Text},
      {"UTF-8 text cut in a sequence by the end of the head", utf8_cut, ImageLook::Text},
      {"a lone continuation byte", Text("text \x80 here"), ImageLook::Unknown},
      {"a ZIP archive", Text("PK\x03\x04\x14") + data, ImageLook::Zip},
      {"an empty ZIP archive", Text("PK\x05\x06") + Fill(18, 0x00), ImageLook::Zip},
      {"a spanned ZIP archive", Text("PK\x07\x08PK\x03\x04") + data, ImageLook::Zip},
      {"a PDF document", Text("%PDF-1.7\n%\xE2\xE3") + data, ImageLook::Pdf},
      {"an ELF program", Text("\x7F" "ELF") + Fill(1, 0x02) + data, ImageLook::Elf},
      {"bit-reversed raw data", padding + Fill(1, SYNC_BYTE_BIT_REVERSED) + data,
       ImageLook::BitReversed},
      {"a .sof-like binary", Fill(1, 0x00) + Fill(1, 0x09) + Pages(1, 0x0F), ImageLook::Unknown},
      {"padding, then other data", padding + Fill(1, 0x00) + data, ImageLook::Unknown},
  };
  tovrak_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "image.rpd").string();
    tovrak_test::WriteFileBytes(path, c.file);
    ExpectLook(path, c.look);
    EXPECT_EQ(IsRecognised(c.look), c.look == ImageLook::RawData || c.look == ImageLook::Blank);
  }
  EXPECT_FALSE(LookOfImageFile((dir / "missing.rpd").string()).has_value());
  EXPECT_FALSE(LookOfImageFile("/proc/self/mem").has_value()) << "a read error tells nothing";
}

TEST(ImageLook, TheSampleImageAndTheRealImagesAreRawData) {
  tovrak_test::TempDir dir;
  const std::string sample = (dir / "sample.rpd").string();
  ASSERT_EQ(std::system((tovrak_test::SampleBinary().string() + " " + sample).c_str()), 0);
  ExpectLook(sample, ImageLook::RawData);
  int real = 0;
  for (const char* name : {"cyclone3-b.rpd", "cyclone3-b-padded.rpd", "cyclone4-epcs16-c.rpd"}) {
    const std::optional<std::filesystem::path> fixture = tovrak_test::RealFixture(name);
    if (!fixture) continue;
    SCOPED_TRACE(name);
    ++real;
    ExpectLook(fixture->string(), ImageLook::RawData);
  }
  if (real == 0) GTEST_SKIP() << "the real images are missing; only the sample was checked";
}

TEST(ImageLook, TheReportNamesTheFileAndWhatItLooksLike) {
  EXPECT_EQ(ImageNotRecognisedText(ImageLook::Text, "/home/op/notes/README.txt"),
            "README.txt does not look like raw programming data (.rpd) for this kit.\n"
            "It looks like text.\n");
  EXPECT_EQ(ImageNotRecognisedText(ImageLook::BitReversed, "image.rpd"),
            "image.rpd does not look like raw programming data (.rpd) for this kit.\n"
            "Its bytes look bit-reversed: 0xFF padding, then 0x56 where 0x6A belongs.\n");
  EXPECT_EQ(ImageFileName("plain.rpd"), "plain.rpd");
}

}  // namespace
