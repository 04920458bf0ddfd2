/*
 * Builds what the hardening tests expect and compares it with what a run left behind: flash
 * contents, file stamps and log texts. The log texts are put together from the engine's own format
 * strings and constants, so an expectation follows any change in the wording. Results come out as
 * text tables, either whole or row by row. In the second case the processes of a suite share a
 * folder of kept rows, and each one rebuilds the whole table from it while holding a file lock.
 */
#include "tests/hardening/hardening_support.h"

#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/constants.h"
#include "engine/format.h"

using namespace tovrak;

namespace hardening {

Bytes DataImage(int pages) {
  Bytes image(std::size_t(pages) * PAGE_BYTES);
  for (std::size_t i = 0; i < image.size(); ++i) {
    const std::size_t page = i / PAGE_BYTES;
    // 256 * 13 is a multiple of 128, so without the page term every page would hold the same
    // bytes. With it, page 0 starts with 1 and page 1 with (3328 + 7 + 1) & 0x7F = 8.
    image[i] = static_cast<std::uint8_t>((i * 13 + page * 7 + 1) & 0x7F);  // never 0xFF
  }
  tovrak_test::ShapeLikeRawImage(image);
  return image;
}

Bytes EarlierFlash() {
  Bytes flash(FLASH_BYTES);
  for (std::size_t i = 0; i < flash.size(); ++i)
    flash[i] = static_cast<std::uint8_t>(0xA5 ^ (i / PAGE_BYTES) ^ (i & 0x3F));
  return flash;
}

Bytes FlashWith(const Bytes& image, int end_page) {
  Bytes flash(FLASH_BYTES, BLANK_BYTE);
  // The shortest of the three limits wins. For an image of 600 bytes, end_page 2 copies 512 bytes
  // and end_page 3 copies 600, leaving the rest of page 2 blank.
  const std::size_t end =
      std::min({image.size(), std::size_t(end_page) * PAGE_BYTES, flash.size()});
  std::copy(image.begin(), image.begin() + long(end), flash.begin());
  return flash;
}

// The page must lie wholly within `flash`; no bounds are checked here.
Bytes FlashPage(const Bytes& flash, int page) {
  const auto from = flash.begin() + long(std::size_t(page) * PAGE_BYTES);
  return Bytes(from, from + long(PAGE_BYTES));
}

// The time counts to the nanosecond, so a file rewritten with identical bytes normally still
// compares as different. Compare only stamps taken with the same `read_contents`, since `bytes`
// stays empty without it.
bool FileStamp::operator==(const FileStamp& other) const {
  return exists == other.exists && size == other.size && bytes == other.bytes &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
}

FileStamp StampOf(const std::filesystem::path& path, bool read_contents) {
  FileStamp stamp;
  struct stat info {};
  // A path that cannot be examined gives the default stamp, so two stamps of a missing file are
  // equal.
  if (::stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.mtime = info.st_mtim;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  if (read_contents && S_ISREG(info.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    stamp.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return stamp;
}

std::string NoBridgeText(const std::string& port) {
  return std::string(TXT_BEGIN) + FormatText(FMT_NO_BRIDGE, port.c_str()) + TXT_HELP_NO_BRIDGE;
}

std::string NoPortText(const std::string& port) {
  return std::string(TXT_BEGIN) + FormatText(FMT_CANNOT_OPEN_PORT, port.c_str()) +
         TXT_HELP_OPEN_PORT;
}

std::string FileNotFoundText(const std::string& path) {
  return std::string(TXT_BEGIN) + TXT_FILE_NOT_FOUND + path + "\n" + TXT_HELP_IMAGE;
}

std::string EmptyImageText(const std::string& path) {
  return std::string(TXT_BEGIN) + FormatText(FMT_IMAGE_EMPTY, path.c_str()) + TXT_HELP_IMAGE;
}

std::string ImageChangedText(const std::string& path) {
  return FormatText(FMT_IMAGE_CHANGED, path.c_str()) + TXT_HELP_IMAGE;
}

std::string TooLargeText(int pages_lost) {
  return std::string(TXT_BEGIN) + FormatText(FMT_IMAGE_TOO_LARGE, pages_lost) + TXT_HELP_IMAGE;
}

std::string CompleteText() { return FormatText(FMT_COMPLETE, 100.0); }

std::string AsStdout(std::string log_text) {
  if (!log_text.empty() && log_text.back() != '\n') log_text += '\n';
  return log_text;
}

std::string ProgressText(int page, int pages, bool checked) {
  // `page` is the 0-based page just done: 4 of 10 gives 40 percent, with 6 pages still counted in
  // the estimate. The check adds all 10 page reads, as it starts only after the writing.
  const float percent = static_cast<float>(page * 100.0 / pages);
  const float estimate = float(pages - page) * LINE_MS_PER_PAGE / 1000 +
                         (checked ? float(pages) * LINE_MS_PER_READ_PAGE / 1000 : 0.0f);
  return FormatText(FMT_PROGRESS, double(percent), double(estimate));
}

std::string RefusalText(int sector, int page) {
  return FormatText(FMT_FLASH_ERROR, sector, page) + TXT_FLASH_ERROR_POWER +
         TXT_FLASH_ERROR_HELP;
}

// A first pass finds the widest cell of each column, a second one prints. Widths count bytes, so a
// cell with multi-byte characters shifts its row.
std::string Table::Render() const {
  std::vector<std::size_t> widths;
  for (const auto& row : m_rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  auto rule = [&] {
    for (std::size_t c = 0; c < widths.size(); ++c) out += "+" + std::string(widths[c] + 2, '-');
    out += "+\n";
  };
  rule();
  for (std::size_t r = 0; r < m_rows.size(); ++r) {
    for (std::size_t c = 0; c < widths.size(); ++c) {
      // A row with fewer cells than the widest one is filled up with empty cells.
      const std::string cell = c < m_rows[r].size() ? m_rows[r][c] : "";
      out += "| " + cell + std::string(widths[c] - cell.size(), ' ') + " ";
    }
    out += "|\n";
    // Row 0 is the header given to the constructor, hence the rule below it.
    if (r == 0) rule();
  }
  rule();
  return out;
}

void PublishTable(const std::string& title, const Table& table, const std::string& file_name) {
  const std::string text = title + "\n" + table.Render();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::ofstream(file_name, std::ios::binary) << text;
}

namespace {

// A cell must not contain this character, or SplitRow would return it as two cells.
constexpr char kCellSeparator = '\x1f';  // between the cells of a kept row

std::string JoinRow(const std::vector<std::string>& row) {
  std::string text;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) text += kCellSeparator;
    text += row[i];
  }
  return text;
}

// Undoes JoinRow, keeping empty cells. An empty text gives one empty cell, never an empty row.
std::vector<std::string> SplitRow(const std::string& text) {
  std::vector<std::string> row;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(kCellSeparator, start);
    row.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return row;
    start = end + 1;
  }
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds an exclusive lock on a file while it lives: the cases' processes take turns.
class FileLock {
 public:
  // Waits until the other holders have closed the file. O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor and holding the lock on. If the open fails, the
  // object holds nothing.
  explicit FileLock(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
  }
  ~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // the lock goes with the descriptor
  }
  // A copy would close the same descriptor a second time.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int m_fd;
};

}  // namespace

void PublishRow(const std::string& title, const std::vector<std::string>& header,
                const std::string& file_name, std::size_t index, std::size_t count,
                const std::vector<std::string>& row) {
  Table own(header);
  own.Add(row);
  const std::string text = title + "\n" + own.Render();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  namespace fs = std::filesystem;
  const std::string stem = fs::path(file_name).stem().string();
  const fs::path rows = stem + ".rows";
  // Taken before the look at `file_name` and held to the end. Otherwise two first cases could both
  // find no table, and one would delete the row the other had just kept.
  FileLock lock(stem + ".lock");
  std::error_code ignored;
  if (!fs::exists(file_name, ignored)) fs::remove_all(rows, ignored);
  fs::create_directories(rows, ignored);
  char row_name[32];
  std::snprintf(row_name, sizeof row_name, "%06zu", index);
  // The temporary stream closes at the end of this statement, so the row is on file before the
  // loop below reads it back.
  std::ofstream(rows / row_name, std::ios::binary) << JoinRow(row);

  Table table(header);
  std::size_t kept = 0;
  // Going by index puts the rows in case order, whichever case ended first. Rows at `count` or
  // above are not read, so `index` must be below it.
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(row_name, sizeof row_name, "%06zu", i);
    if (!fs::is_regular_file(rows / row_name, ignored)) continue;
    table.Add(SplitRow(ReadAll(rows / row_name)));
    ++kept;
  }
  std::string whole = title + "\n" + table.Render();
  if (kept < count)
    whole += "(" + std::to_string(kept) + " of " + std::to_string(count) + " cases have run)\n";
  // Written beside and renamed: a reader never sees half a table.
  const std::string partial = file_name + ".partial";
  std::ofstream(partial, std::ios::binary) << whole;
  fs::rename(partial, file_name, ignored);
}

std::string TestNameOf(const std::string& text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    if (c == '\'') continue;  // "stdout's" is one word
    if (std::isalnum(static_cast<unsigned char>(c))) {
      // The '_' is written only once another letter or digit follows, so none stands at either
      // end: " a - b!" gives "a_b".
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

std::vector<std::string> ParamNamesToRun() {
  std::vector<std::string> names;
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  // No suite is running, so there is nothing to name.
  if (!suite) return names;
  for (int i = 0; i < suite->total_test_count(); ++i) {
    const ::testing::TestInfo* test = suite->GetTestInfo(i);
    if (!test->should_run()) continue;
    const std::string name = test->name();
    // Without a '/', rfind gives npos, and npos + 1 wraps to 0: the whole name is kept.
    names.push_back(name.substr(name.rfind('/') + 1));
  }
  return names;
}

// Returns -1 if the listing cannot be opened. With only 0, 1 and 2 open, it sees four entries and
// returns 3.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

}  // namespace hardening
