// Helpers of the fault matrix and the bad-input table: images, file stamps, a flash
// that holds an earlier image, the expected log texts, a plain text table that the
// cases fill row by row, and the cases' runs side by side.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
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
// when the estimate still runs on the assumed rate; `checked`: with the check of every
// page after the writing counted in.
std::string ProgressText(int page, int pages, bool checked = false);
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

// One case's row of a table whose cases are the tests of a parameterized suite, which
// ctest runs each in a process of its own, side by side. The row is kept as row
// `index` of `count` beside `file_name` (in "<stem>.rows/"); then, under a lock, the
// whole table of every row kept so far, in index order, is written again to
// `file_name` in the current directory, so that the last case to end leaves it whole.
// A missing `file_name` starts a new table: the rows of an earlier run are dropped.
// Prints `header` and this row on stdout.
void PublishRow(const std::string& title, const std::vector<std::string>& header,
                const std::string& file_name, std::size_t index, std::size_t count,
                const std::vector<std::string>& row);

// A test name made of `text`: its letters and digits, each other run of characters
// one '_' ("hang-up / page loop" gives "hang_up_page_loop"); apostrophes go.
std::string TestNameOf(const std::string& text);

// The parameter names (the part after the last '/') of the tests of the running test
// suite that this run of the program runs, as its filter selects them. For the
// suite's SetUpTestSuite.
std::vector<std::string> ParamNamesToRun();

// The cases of a parameterized suite whose runs mostly wait (real programs in real
// time): Start() runs every case this process is to test at once, each on a thread of
// its own; each test then takes its case's outcome.
template <class Outcome>
class SideBySide {
 public:
  using Run = std::function<Outcome(std::size_t index)>;
  // `name_of(i)`: the parameter name of case i, as the suite names its tests.
  void Start(std::size_t count, const std::function<std::string(std::size_t)>& name_of, Run run) {
    m_run = std::move(run);
    const std::vector<std::string> names = ParamNamesToRun();
    for (std::size_t i = 0; i < count; ++i) {
      if (std::find(names.begin(), names.end(), name_of(i)) != names.end())
        m_running[i] = std::async(std::launch::async, m_run, i);
    }
  }
  // Returns once every started case has ended.
  void WaitAll() {
    for (auto& running : m_running) running.second.wait();
  }
  // The outcome of case `index`: waits for it, or runs it on this thread when it was
  // not started.
  Outcome Take(std::size_t index) {
    const auto it = m_running.find(index);
    if (it == m_running.end()) return m_run(index);
    Outcome outcome = it->second.get();
    m_running.erase(it);
    return outcome;
  }

 private:
  Run m_run;
  std::map<std::size_t, std::future<Outcome>> m_running;
};

// The descriptors this process holds open (entries of /proc/self/fd).
int OpenDescriptorCount();

}  // namespace hardening
