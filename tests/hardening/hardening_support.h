// Helpers of the fault matrix and the bad-input table: images, file stamps, a flash
// that holds an earlier image, the expected log texts and a plain text table.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hardening {

using Bytes = std::vector<std::uint8_t>;

// `pages` full pages, none of them blank, each page different from the others.
Bytes DataImage(int pages);
// What the flash holds before a run: an earlier image over the whole flash, so that
// an erase, or the lack of one, shows.
Bytes EarlierFlash();
// The 512 KiB flash after an erase and the programming of `image`'s pages
// [0, end_page); the last page of the image is filled with 0xFF.
Bytes FlashWith(const Bytes& image, int end_page);
// Page `page` (256 bytes) of `flash`.
Bytes FlashPage(const Bytes& flash, int page);

// Contents and modification time of a file, to show that a run left it alone.
struct FileStamp {
  bool exists = false;
  Bytes bytes;
  struct timespec mtime {};
  std::uint64_t size = 0;
  bool operator==(const FileStamp& other) const;
};
FileStamp StampOf(const std::filesystem::path& path, bool read_contents = true);

// The log texts of the job, as the command line prints them at the end.
std::string NoBridgeText(const std::string& port);
std::string NoPortText(const std::string& port);
std::string FileNotFoundText(const std::string& path);
std::string EmptyImageText(const std::string& path);
std::string ImageChangedText(const std::string& path);
std::string TooLargeText(int pages_lost);
std::string CompleteText();
// A log text as tovraktool-cli prints it on a stdout that is no terminal: ending in a
// line end (the completion text and the progress texts have none of their own).
std::string AsStdout(std::string log_text);
// The progress text after page `page` (0-based) of an image of `pages` data pages,
// when the estimate still runs on the assumed rate.
std::string ProgressText(int page, int pages);
std::string RefusalText(int sector, int page);

// A table of text cells printed with aligned columns.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : m_rows{std::move(header)} {}
  void Add(std::vector<std::string> row) { m_rows.push_back(std::move(row)); }
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> m_rows;
};

// Prints `table` under `title` on stdout and also writes it to `file_name` in the
// current directory (the test's build folder under ctest), to be shown after the run.
void PublishTable(const std::string& title, const Table& table, const std::string& file_name);

// The descriptors this process holds open (entries of /proc/self/fd).
int OpenDescriptorCount();

}  // namespace hardening
