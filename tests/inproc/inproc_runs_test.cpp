// The runs against the in-process bridge in virtual time, for what a pseudo-terminal
// shows only slowly or not to the millisecond: whole-flash runs, the erase waits as
// the wire sees them, and the progress values beside the texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge-inproc/inproc_bridge.h"
#include "engine/bench.h"
#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "engine/readback.h"
#include "engine/reset.h"
#include "engine/trace.h"
#include "tests/support/support.h"
#include "tests/support/run_setup.h"
#include "tests/support/virtual_clock.h"

using namespace tovrak;

namespace {

// Keeps the log text and, in order, each progress value with the text that followed it.
class ProgressView final : public LogView, public FrontEnd {
 public:
  struct Shown {
    RunProgress progress;
    std::string text;  // the Replace that came next
  };
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override {
    m_text.append(text);
    m_pending = false;
  }
  void Replace(std::string_view text) override {
    m_text.assign(text);
    if (m_pending) shown.push_back({m_progress, std::string(text)});
    m_pending = false;
  }
  void Progress(const RunProgress& progress) override {
    EXPECT_FALSE(m_pending) << "two progress values without a text between them";
    m_progress = progress;
    m_pending = true;
  }
  const std::string& Text() const { return m_text; }
  std::vector<Shown> shown;

 private:
  std::string m_text;
  RunProgress m_progress;
  bool m_pending = false;
};

// `count` pages of a test image that starts as raw programming data does: never blank,
// each different from every other.
std::vector<std::uint8_t> NumberedPages(int count) {
  std::vector<std::uint8_t> bytes(std::size_t(count) * PAGE_BYTES, 0x00);
  for (int i = 0; i < count; ++i) {
    bytes[std::size_t(i) * PAGE_BYTES] = std::uint8_t(i);
    bytes[std::size_t(i) * PAGE_BYTES + 1] = std::uint8_t(i >> 8);
  }
  tovrak_test::ShapeLikeRawImage(bytes);  // page 0 stays unlike every other page
  return bytes;
}

std::int64_t FirstLineAt(const std::vector<inproc_bridge::TranscriptLine>& lines,
                         const std::string& prefix, std::int64_t from_ms = 0) {
  for (const auto& entry : lines)
    if (entry.at_ms >= from_ms && entry.line.starts_with(prefix)) return entry.at_ms;
  return -1;
}

std::vector<std::string> Frames(const std::vector<inproc_bridge::TranscriptLine>& lines) {
  std::vector<std::string> frames;
  for (const auto& entry : lines)
    if (entry.line.starts_with("FRAME ")) frames.push_back(entry.line);
  return frames;
}

// The descriptor this process holds `path` open with, or -1.
int DescriptorOf(const std::filesystem::path& path) {
  const std::filesystem::path target = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == target && !error)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

class InprocRunTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
  static void ResetBridge() {
    tovrak_sim::Config config;
    config.program_ms = 1.5;
    inproc_bridge::Reset(config);
  }
  void SetUp() override {
    ResetBridge();
    tovrak_test::Setup().Fresh();
    tovrak_test::Setup().port_name = inproc_bridge::kBridgeDevice;
  }
  void TearDown() override { tovrak_test::Setup().Fresh(); }

  unsigned Run(unsigned (*procedure)(void*)) {
    const unsigned result = tovrak_test::RunProc(procedure, m_view);
    EXPECT_EQ(inproc_bridge::OpenPorts(), 0);
    return result;
  }

  // Runs the flashing job on `image` with `action` called while the bridge programs the
  // page of `frame` ("FRAME 02 S P 0"), after that page was read and before the next is.
  // A first run finds the moment: virtual time repeats itself from run to run.
  unsigned FlashWithActionAt(const std::string& image, const std::string& frame,
                             std::function<void()> action) {
    tovrak_test::Setup().image_path = image;
    ProgressView rehearsal;
    tovrak_test::RunProc(&FlashThreadProc, rehearsal);
    const std::int64_t frame_at = FirstLineAt(inproc_bridge::TakeTranscript(), frame);
    EXPECT_GE(frame_at, 0) << frame;
    ResetBridge();
    // The acknowledgement is due program_ms after the frame: a millisecond on lies
    // within that wait.
    inproc_bridge::SetAlarm(frame_at + 1, std::move(action));
    return Run(FlashThreadProc);
  }

  std::string ChangedText(const std::string& path) const {
    return FormatText(FMT_IMAGE_CHANGED, path.c_str()) + TXT_HELP_IMAGE;
  }
  ProgressView m_view;
};

TEST_F(InprocRunTest, WholeFlashJobWaitsOutTheEraseAndLeavesAfterTheLastPage) {
  const std::vector<std::uint8_t> image = NumberedPages(FLASH_PAGES);
  tovrak_test::Setup().image_path = WriteImage(image);

  EXPECT_EQ(Run(FlashThreadProc), RUN_OK);
  EXPECT_EQ(inproc_bridge::Bridge().Flash(), image);
  EXPECT_FALSE(inproc_bridge::Bridge().InFlashMode());
  EXPECT_EQ(m_view.Text(), FormatText(FMT_COMPLETE, 100.0));

  const auto lines = inproc_bridge::TakeTranscript();
  const std::vector<std::string> frames = Frames(lines);
  // erase, the pages read back to see the erase done, pages, leave
  constexpr std::size_t kErased = 1 + FLASH_SECTORS;
  ASSERT_EQ(frames.size(), std::size_t(FLASH_PAGES) + 2 + kErased);
  EXPECT_EQ(frames.front(), "FRAME C7 0 0 0");
  std::vector<std::string> erase_check = {"FRAME 03 0 0 0"};
  for (int sector = 0; sector < FLASH_SECTORS; ++sector)
    erase_check.push_back("FRAME 03 " + std::to_string(sector) + " " +
                          std::to_string(ERASE_CHECK_PAGE) + " 0");
  EXPECT_EQ(std::vector<std::string>(frames.begin() + 1, frames.begin() + 1 + long(kErased)),
            erase_check);
  EXPECT_EQ(frames[1 + kErased], "FRAME 02 0 0 0");
  EXPECT_EQ(frames[frames.size() - 2], "FRAME 02 7 255 0");
  EXPECT_EQ(frames.back(), "FRAME 99 8 255 0");  // the sector has moved on, the page not
  EXPECT_EQ(lines.back().line, "AT AT");
  // The erase is checked only after the whole erase wait, in about 0.2 s at line speed.
  const std::int64_t erase_at = FirstLineAt(lines, "FRAME C7");
  const std::int64_t check_at = FirstLineAt(lines, "FRAME 03");
  const std::int64_t first_page_at = FirstLineAt(lines, "FRAME 02");
  EXPECT_GE(check_at - erase_at, ERASE_WAIT_SECONDS * 1000);
  EXPECT_LT(first_page_at - check_at, 300);
}

// A page the erase left as it was (here written again during the erase wait, as if the
// erase had not reached it): page 0 and page 128 of every sector are looked at, and the
// first that is not blank stops the job before any page is programmed.
TEST_F(InprocRunTest, APageLeftUnerasedStopsTheJobBeforeTheFirstPage) {
  const std::vector<std::uint8_t> image = NumberedPages(20);
  struct Case {
    int sector, page;
  };
  for (const Case c : {Case{0, 0}, Case{0, ERASE_CHECK_PAGE}, Case{5, ERASE_CHECK_PAGE},
                       Case{7, ERASE_CHECK_PAGE}}) {
    SCOPED_TRACE("sector " + std::to_string(c.sector) + ", page " + std::to_string(c.page));
    ResetBridge();
    m_view = ProgressView();
    tovrak_test::Setup().image_path = WriteImage(image);
    const std::size_t at = (std::size_t(c.sector) * PAGES_PER_SECTOR + std::size_t(c.page)) * PAGE_BYTES + 9;
    // In the middle of the erase wait.
    inproc_bridge::SetAlarm(6000, [at] { inproc_bridge::Bridge().Flash()[at] = 0x00; });

    EXPECT_EQ(Run(FlashThreadProc), RUN_PAGE_REFUSED);
    EXPECT_EQ(m_view.Text(), FormatText(FMT_ERASE_COUNTDOWN, 1) +
                                 FormatText(FMT_NOT_ERASED, c.sector, c.page) +
                                 TXT_FLASH_ERROR_POWER + TXT_FLASH_ERROR_HELP);
    const std::vector<std::string> frames = Frames(inproc_bridge::TakeTranscript());
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const std::string& f) { return f.starts_with("FRAME 02"); }),
              0);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "FRAME 99 0 0 0");
    EXPECT_FALSE(inproc_bridge::Bridge().InFlashMode());
  }
}

TEST_F(InprocRunTest, ProgressValuesComeWithTheTextsThatShowThem) {
  // Blank gaps are not sent, and not counted.
  std::vector<std::uint8_t> image = NumberedPages(7);
  for (int blank : {1, 4}) {
    std::fill_n(image.begin() + long(blank) * long(PAGE_BYTES), PAGE_BYTES, BLANK_BYTE);
  }
  tovrak_test::Setup().image_path = WriteImage(image);
  constexpr int kSent = 5;

  ASSERT_EQ(Run(FlashThreadProc), RUN_OK);

  std::vector<int> countdown;
  int flashed = 0;
  double last_estimate = 1e9;
  for (const ProgressView::Shown& shown : m_view.shown) {
    EXPECT_EQ(shown.progress.pages_to_send, kSent);
    switch (shown.progress.phase) {
      case RunProgress::Phase::Erasing:
        EXPECT_EQ(shown.progress.pages_done, 0);
        EXPECT_EQ(shown.text, FormatText(FMT_ERASE_COUNTDOWN, int(shown.progress.seconds_left)));
        countdown.push_back(int(shown.progress.seconds_left));
        break;
      case RunProgress::Phase::Flashing: {
        EXPECT_EQ(shown.progress.pages_done, flashed++);
        const auto percent = static_cast<float>(shown.progress.pages_done * 100.0 / kSent);
        EXPECT_EQ(shown.text, FormatText(FMT_PROGRESS, double(percent), shown.progress.seconds_left));
        EXPECT_LE(shown.progress.seconds_left, last_estimate);
        last_estimate = shown.progress.seconds_left;
        break;
      }
      default:
        ADD_FAILURE() << "a phase the job does not have";
    }
  }
  EXPECT_EQ(flashed, kSent);
  ASSERT_EQ(countdown.size(), std::size_t(ERASE_COUNTDOWN_STEPS) + 1);
  EXPECT_EQ(countdown.front(), ERASE_WAIT_SECONDS);
  EXPECT_EQ(countdown.back(), 1);
  EXPECT_TRUE(std::is_sorted(countdown.rbegin(), countdown.rend()));
}

TEST_F(InprocRunTest, VerifyOfTheWholeFlashListsTwentyMismatchesAndCountsAll) {
  const std::vector<std::uint8_t> image = NumberedPages(FLASH_PAGES);
  tovrak_test::Setup().image_path = WriteImage(image);
  std::vector<std::uint8_t>& flash = inproc_bridge::Bridge().Flash();
  flash = image;
  constexpr int kDiffering = 30;
  for (int i = 0; i < kDiffering; ++i) flash[std::size_t(i * 60 + 5) * PAGE_BYTES + 9] ^= 0x01;

  EXPECT_EQ(Run(VerifyImageProc), RUN_MISMATCH);

  const std::string& text = m_view.Text();
  EXPECT_TRUE(text.starts_with(FormatText(FMT_VERIFY_PAGES_CHECKED, FLASH_PAGES, FLASH_PAGES)))
      << text;
  std::size_t listed = 0;
  for (std::size_t at = text.find("mismatch: "); at != std::string::npos;
       at = text.find("mismatch: ", at + 1))
    ++listed;
  EXPECT_EQ(listed, VERIFY_MISMATCHES_LISTED);
  EXPECT_NE(text.find(FormatText(FMT_VERIFY_MISMATCH, 0, 5)), std::string::npos);
  EXPECT_TRUE(text.ends_with(FormatText(FMT_VERIFY_MISMATCH_COUNT, kDiffering) +
                             FormatText(FMT_VERDICT_PAGES_DIFFER, kDiffering, 0, 5) +
                             TXT_VERDICT_AFTER_CHECK))
      << text;
  ASSERT_FALSE(m_view.shown.empty());
  EXPECT_EQ(m_view.shown.back().progress.phase, RunProgress::Phase::Verifying);
  EXPECT_EQ(m_view.shown.back().progress.pages_done, FLASH_PAGES);
  EXPECT_EQ(Frames(inproc_bridge::TakeTranscript()).back(), "FRAME 99 8 0 0");
}

TEST_F(InprocRunTest, ReadSavesTheWholeFlash) {
  std::vector<std::uint8_t>& flash = inproc_bridge::Bridge().Flash();
  flash = NumberedPages(FLASH_PAGES);
  const std::filesystem::path out = m_dir.Path() / "backup.rpd";
  m_view.request.out_path = out.string();

  EXPECT_EQ(Run(ReadFlashProc), RUN_OK);
  EXPECT_EQ(tovrak_test::ReadFileBytes(out), flash);
  EXPECT_EQ(m_view.Text(), FormatText(FMT_READ_SAVED, FLASH_PAGES, int(FLASH_BYTES),
                                      out.string().c_str()));
}

// verify and read estimate the seconds left as the flashing job does: from the line's
// pace of a page read back, then the measured average (here the virtual clock's), never
// rising, down to 0 at the last page. read counts the pages of both its reads, and
// --once those of its one.
TEST_F(InprocRunTest, ReadBackRunsEstimateTheSecondsLeft) {
  const std::vector<std::uint8_t> image = NumberedPages(FLASH_PAGES);
  inproc_bridge::Bridge().Flash() = image;
  tovrak_test::Setup().image_path = WriteImage(image);
  const struct {
    unsigned (*proc)(void*);
    RunProgress::Phase phase;
    bool read_once;
    int pages;
  } runs[] = {{&VerifyImageProc, RunProgress::Phase::Verifying, false, FLASH_PAGES},
              {&ReadFlashProc, RunProgress::Phase::Reading, false, 2 * FLASH_PAGES},
              {&ReadFlashProc, RunProgress::Phase::Reading, true, FLASH_PAGES}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.pages);
    m_view.shown.clear();
    m_view.request.out_path = (m_dir.Path() / ("backup-" + std::to_string(run.read_once))).string();
    m_view.request.read_once = run.read_once;
    ASSERT_EQ(Run(run.proc), RUN_OK);
    ASSERT_EQ(m_view.shown.size(), std::size_t(run.pages));
    double last = 1e9;
    int done = 0;
    for (const ProgressView::Shown& shown : m_view.shown) {
      EXPECT_EQ(shown.progress.phase, run.phase);
      EXPECT_EQ(shown.progress.pages_done, ++done);
      EXPECT_EQ(shown.progress.pages_to_send, run.pages);
      EXPECT_LE(shown.progress.seconds_left, last);
      last = shown.progress.seconds_left;
    }
    // Before the measured average takes over: the pages left at the line's pace.
    for (done = 1; done <= PAGES_BEFORE_MEASURED_RATE; ++done) {
      EXPECT_FLOAT_EQ(float(m_view.shown[std::size_t(done - 1)].progress.seconds_left),
                      float(run.pages - done) * LINE_MS_PER_READ_PAGE / 1000)
          << done;
    }
    EXPECT_EQ(m_view.shown.back().progress.seconds_left, 0.0);
  }
}

// Pages that take longer than the line's pace: the measured average takes over from the
// 100th page on, but the estimate never rises above what it showed already.
TEST_F(InprocRunTest, ReadBackEstimateFollowsTheMeasuredPaceWithoutRising) {
  tovrak_test::VirtualClock clock;
  clock.advance_ms_per_reading = 100;  // one reading at each end of a page: 100 ms a page
  tovrak_test::Setup().clock = &clock;
  m_view.request.out_path = (m_dir.Path() / "backup.rpd").string();
  const unsigned result = Run(ReadFlashProc);
  tovrak_test::Setup().clock = nullptr;
  ASSERT_EQ(result, RUN_OK);
  constexpr int kPages = 2 * FLASH_PAGES;  // both reads
  ASSERT_EQ(m_view.shown.size(), std::size_t(kPages));
  auto seconds_left = [&](int done) { return float(m_view.shown[std::size_t(done - 1)].progress.seconds_left); };
  // The measured pace counts from the page after the 99th measured one, as in the flashing
  // job; the first figure it gives is higher than the last at the line's pace.
  const float last_at_line_pace =
      float(kPages - PAGES_BEFORE_MEASURED_RATE - 1) * LINE_MS_PER_READ_PAGE / 1000;
  EXPECT_FLOAT_EQ(seconds_left(PAGES_BEFORE_MEASURED_RATE + 1), last_at_line_pace);
  EXPECT_FLOAT_EQ(seconds_left(PAGES_BEFORE_MEASURED_RATE + 2), last_at_line_pace) << "never rises";
  EXPECT_FLOAT_EQ(seconds_left(kPages - 10), 10 * 0.1f) << "the measured pace at the end";
}

// ---- What a run is asked to do and what it leaves ---------------------------------------

// The check after the last page: in the same flash-mode session, of the pages the job
// read from the image (a partial last page as sent, padded with 0xFF), and the request
// to power down only after its result.
struct CheckCase {
  const char* name;
  bool verify;
  std::set<std::pair<int, int>> corrupted;  // pages the bridge stores wrongly
  int short_read;                           // bytes a page read answers; -1 all
  unsigned result;
  std::string text;
  std::size_t read_frames;
};

TEST_F(InprocRunTest, TheCheckAfterTheLastPageReadsBackWhatWasSentBeforeThePowerDown) {
  std::vector<std::uint8_t> image = NumberedPages(3);
  image.resize(image.size() - 100);
  const std::string written = FormatText(FMT_WRITTEN, 100.0);
  const CheckCase cases[] = {
      {"unchecked", false, {}, -1, RUN_OK, FormatText(FMT_COMPLETE, 100.0), 0},
      {"all match", true, {}, -1, RUN_OK,
       written + FormatText(FMT_CHECK_ALL_MATCH, 3) + TXT_POWER_DOWN, 3},
      {"a page differs", true, {{0, 1}}, -1, RUN_MISMATCH,
       written + FormatText(FMT_VERIFY_PAGES_CHECKED, 3, 3) + FormatText(FMT_VERIFY_MISMATCH, 0, 1) +
           TXT_VERIFY_ONE_MISMATCH + TXT_POWER_DOWN + "\n" +
           FormatText(FMT_VERDICT_ONE_DIFFERS, 0, 1) + TXT_VERDICT_AFTER_FLASH,
       3},
      // The verdict after the power-down request counts them and names the first.
      {"two pages differ", true, {{0, 0}, {0, 2}}, -1, RUN_MISMATCH,
       written + FormatText(FMT_VERIFY_PAGES_CHECKED, 3, 3) + FormatText(FMT_VERIFY_MISMATCH, 0, 0) +
           FormatText(FMT_VERIFY_MISMATCH, 0, 2) + FormatText(FMT_VERIFY_MISMATCH_COUNT, 2) +
           TXT_POWER_DOWN + "\n" + FormatText(FMT_VERDICT_PAGES_DIFFER, 2, 0, 0) +
           TXT_VERDICT_AFTER_FLASH,
       3},
      {"a short read", true, {}, 100, RUN_PORT_ERROR,
       written + FormatText(FMT_VERIFY_PAGES_CHECKED, 0, 3) + FormatText(FMT_SHORT_READ, 0, 0, 100) +
           TXT_WRITTEN_NOT_CHECKED + TXT_POWER_DOWN,
       1},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    tovrak_sim::Config config;
    config.faults.corrupted = c.corrupted;
    config.faults.short_read = c.short_read;
    config.faults.short_read_after = 1 + FLASH_SECTORS;  // the reads that show the erase done
    inproc_bridge::Reset(config);
    tovrak_test::Setup().image_path = WriteImage(image);
    m_view.request.verify = c.verify;

    EXPECT_EQ(Run(FlashThreadProc), c.result);
    EXPECT_EQ(m_view.Text(), c.text);
    const auto lines = inproc_bridge::TakeTranscript();
    const std::vector<std::string> frames = Frames(lines);
    // Erase, the reads that show it done, three pages, the check's reads, and the
    // closing frame at the job's own position.
    constexpr std::size_t ERASE_CHECK_READS = 1 + FLASH_SECTORS;
    ASSERT_EQ(frames.size(), 5 + ERASE_CHECK_READS + c.read_frames);
    for (std::size_t i = 0; i < c.read_frames; ++i)
      EXPECT_EQ(frames[4 + ERASE_CHECK_READS + i], "FRAME 03 0 " + std::to_string(i) + " 0");
    EXPECT_EQ(frames.back(), "FRAME 99 0 3 0");
    EXPECT_EQ(lines.back().line, "AT AT");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& entry) { return entry.line == "AT AT+FLASH=t"; }),
              1);
  }
}

// Keeps the progress of the check and asks to stop once the first page was read back.
class StoppingView final : public LogView, public FrontEnd {
 public:
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override { m_text.append(text); }
  void Replace(std::string_view text) override { m_text.assign(text); }
  void Progress(const RunProgress& progress) override {
    if (progress.phase == RunProgress::Phase::Verifying && progress.pages_done == 1)
      tovrak_test::Setup().stop.store(1);
  }
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

TEST_F(InprocRunTest, AStopDuringTheCheckSaysTheImageWasNotCheckedAndLeavesFlashMode) {
  tovrak_test::Setup().image_path = WriteImage(NumberedPages(3));
  StoppingView view;
  view.request.verify = true;
  EXPECT_EQ(tovrak_test::RunProc(&FlashThreadProc, view), RUN_ABORTED);
  EXPECT_EQ(view.Text(), FormatText(FMT_WRITTEN, 100.0) + FormatText(FMT_VERIFY_PAGES_CHECKED, 1, 3) +
                             FormatText(FMT_READBACK_STOPPED, 0, 1) + TXT_WRITTEN_NOT_CHECKED +
                             TXT_POWER_DOWN);
  EXPECT_FALSE(inproc_bridge::Bridge().InFlashMode());
  const std::vector<std::string> frames = Frames(inproc_bridge::TakeTranscript());
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2], "FRAME 03 0 0 0");
  EXPECT_EQ(frames.back(), "FRAME 99 0 3 0");
}

// The estimate covers writing and checking: the first figure holds both, the check
// counts down to 0, and no figure rises.
TEST_F(InprocRunTest, TheEstimateCoversTheWritingAndTheCheck) {
  constexpr int kPages = 200;
  tovrak_test::Setup().image_path = WriteImage(NumberedPages(kPages));
  m_view.request.verify = true;
  ASSERT_EQ(Run(FlashThreadProc), RUN_OK);

  double last = 1e9;
  int checked = 0;
  bool first_flashing = true;
  for (const ProgressView::Shown& shown : m_view.shown) {
    if (shown.progress.phase == RunProgress::Phase::Erasing) continue;
    if (shown.progress.phase == RunProgress::Phase::Flashing && first_flashing) {
      const float expected = kPages * LINE_MS_PER_PAGE / 1000 + kPages * LINE_MS_PER_READ_PAGE / 1000;
      EXPECT_NEAR(shown.progress.seconds_left, expected, 0.01);
      first_flashing = false;
    }
    if (shown.progress.phase == RunProgress::Phase::Verifying) {
      EXPECT_EQ(shown.progress.pages_done, ++checked);
      EXPECT_EQ(shown.progress.pages_to_send, kPages);
      EXPECT_EQ(shown.text, FormatText(FMT_VERIFY_PROGRESS_LEFT, checked * 100.0 / kPages,
                                       shown.progress.seconds_left));
    } else {
      EXPECT_EQ(shown.progress.phase, RunProgress::Phase::Flashing);
      EXPECT_EQ(checked, 0) << "writing after the check began";
    }
    EXPECT_LE(shown.progress.seconds_left, last);
    last = shown.progress.seconds_left;
  }
  EXPECT_EQ(checked, kPages);
  EXPECT_EQ(last, 0.0);
}

// Only a job that sent the erase frame has touched the flash; every way out before it
// leaves the kit as it was.
TEST_F(InprocRunTest, TheOutcomeTellsWhetherTheEraseFrameWasSent) {
  const std::string image = WriteImage(NumberedPages(2));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    unsigned result;
    bool erase_sent;
  };
  tovrak_sim::Config silent;
  silent.faults.silent = tovrak_sim::Phase::kHandshake;
  const Case cases[] = {
      {"no image", [] { tovrak_test::Setup().image_path.reset(); }, RUN_NO_IMAGE, false},
      {"file not found", [&] { tovrak_test::Setup().image_path = image + ".missing"; }, RUN_FILE_ERROR, false},
      {"port", [] { tovrak_test::Setup().port_name = "/dev/tovrak-no-such-port"; }, RUN_PORT_ERROR, false},
      {"no bridge", [&] { inproc_bridge::Reset(silent); }, RUN_PORT_ERROR, false},
      {"stop during the set-up", [] { tovrak_test::Setup().stop.store(1); }, RUN_ABORTED, false},
      {"written", [] {}, RUN_OK, true},
      {"stop in the countdown",
       [] { inproc_bridge::SetAlarm(3000, [] { tovrak_test::Setup().stop.store(1); }); }, RUN_ABORTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBridge();
    tovrak_test::Setup().Fresh();
    tovrak_test::Setup().port_name = inproc_bridge::kBridgeDevice;
    tovrak_test::Setup().image_path = image;
    m_view.outcome.erase_frame_sent = !c.erase_sent;  // a run clears what the last one left
    c.arrange();
    EXPECT_EQ(Run(FlashThreadProc), c.result);
    EXPECT_EQ(m_view.outcome.erase_frame_sent, c.erase_sent);
  }
}

TEST_F(InprocRunTest, EntryThatFindsNoBridgeIsLeftInTheOutcome) {
  tovrak_test::Setup().image_path = WriteImage(std::vector<std::uint8_t>(PAGE_BYTES, BLANK_BYTE));
  EXPECT_EQ(Run(VerifyImageProc), RUN_OK);
  EXPECT_FALSE(m_view.outcome.entry_found_no_bridge);

  tovrak_sim::Config silent;
  silent.faults.silent = tovrak_sim::Phase::kHandshake;
  inproc_bridge::Reset(silent);
  EXPECT_EQ(Run(VerifyImageProc), RUN_PORT_ERROR);
  EXPECT_TRUE(m_view.outcome.entry_found_no_bridge);
}

// The trace is the request's: a run writes into the trace it was handed and into no
// other, and one handed none leaves every trace as it was.
TEST_F(InprocRunTest, RunWritesIntoTheTraceOfItsRequestOnly) {
  const std::filesystem::path first_path = m_dir.Path() / "first.trace";
  const std::filesystem::path second_path = m_dir.Path() / "second.trace";
  WireTrace first;
  WireTrace second;
  ASSERT_TRUE(first.Start(first_path.string()));
  ASSERT_TRUE(second.Start(second_path.string()));
  const std::vector<std::uint8_t> second_at_start = tovrak_test::ReadFileBytes(second_path);

  m_view.request = RunRequest{.kind = RunKind::Reset, .trace = &first};
  ASSERT_EQ(Run(ResetBridgeProc), RUN_OK);
  const std::vector<std::uint8_t> first_after_run = tovrak_test::ReadFileBytes(first_path);
  const std::string text(first_after_run.begin(), first_after_run.end());
  EXPECT_NE(text.find("# opened " + std::string(inproc_bridge::kBridgeDevice)), std::string::npos)
      << text;
  EXPECT_NE(text.find(" W 4  41 54 0D 0A  |AT..|\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" R 11  41 54 0D 0D 0A 0D 0A 4F 4B 0D 0A  |AT.....OK..|\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(tovrak_test::ReadFileBytes(second_path), second_at_start);

  m_view.request = RunRequest{.kind = RunKind::Reset};
  ASSERT_EQ(Run(ResetBridgeProc), RUN_OK);
  EXPECT_EQ(tovrak_test::ReadFileBytes(first_path), first_after_run);
  EXPECT_EQ(tovrak_test::ReadFileBytes(second_path), second_at_start);
}

// A run started without a front end takes the default request and leaves its outcome
// nowhere.
TEST_F(InprocRunTest, RunWithoutAFrontEnd) {
  EXPECT_EQ(FlashThreadProc(nullptr), RUN_NO_IMAGE);
}

// Both erase procedures give the bridge the whole wait in one piece before the read.
TEST_F(InprocRunTest, BenchEraseWaitsOutTheEraseBeforeReading) {
  for (auto procedure : {BenchEraseDumpProc, BenchEraseProgramProc}) {
    inproc_bridge::Reset(tovrak_sim::Config{});
    EXPECT_EQ(Run(procedure), RUN_OK);
    const auto lines = inproc_bridge::TakeTranscript();
    const std::int64_t erase_at = FirstLineAt(lines, "FRAME C7");
    ASSERT_GE(erase_at, 0);
    EXPECT_GE(FirstLineAt(lines, "FRAME 03", erase_at) - erase_at, BENCH_ERASE_WAIT_MS);
    EXPECT_EQ(Frames(lines).back(), "FRAME 99 0 0 0");
  }
}

// ---- Images that change under the job, and images the runs refuse ---------------------

// A file cut or grown in the page loop ends the run before the next page: the bridge
// gets no page the operator did not choose.
TEST_F(InprocRunTest, ImageCutOrGrownInThePageLoopStopsTheJobBeforeTheNextPage) {
  const struct {
    const char* name;
    std::size_t new_size;
  } cases[] = {
      {"cut short", 20 * PAGE_BYTES},
      {"grown", 67 * PAGE_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBridge();
    m_view.Replace("");
    const std::string path = WriteImage(NumberedPages(64));

    EXPECT_EQ(FlashWithActionAt(path, "FRAME 02 0 10 0",
                                [&] { std::filesystem::resize_file(path, c.new_size); }),
              RUN_FILE_ERROR);
    EXPECT_TRUE(m_view.Text().ends_with(ChangedText(path))) << m_view.Text();
    const std::vector<std::string> frames = Frames(inproc_bridge::TakeTranscript());
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const std::string& f) { return f.starts_with("FRAME 02"); }),
              11);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "FRAME 99 0 11 0");
  }
}

// After the last page of the flash the loop reads no further page: the file is looked
// at once more before the job says it is complete.
TEST_F(InprocRunTest, ImageChangedWhileTheLastPageIsProgrammedFailsTheJob) {
  const std::string path = WriteImage(NumberedPages(FLASH_PAGES));

  EXPECT_EQ(FlashWithActionAt(path, "FRAME 02 7 255 0",
                              [&] { std::filesystem::resize_file(path, FLASH_BYTES + 1); }),
            RUN_FILE_ERROR);
  EXPECT_TRUE(m_view.Text().ends_with(ChangedText(path))) << m_view.Text();
  EXPECT_EQ(Frames(inproc_bridge::TakeTranscript()).back(), "FRAME 99 8 255 0");
}

// What the send pass reads is compared with what the scan counted, also when the file
// looks the same: moving the job's own file offset changes the pages it reads while
// size and times stay, as a rewrite in place does that the file's times are too coarse
// to show, or on a system that cannot tell a file's identity.
TEST_F(InprocRunTest, SendPassThatReadOtherPagesThanTheScanFailsTheJob) {
  const struct {
    const char* name;
    int pages;
    off_t move;  // of the file offset, while page 100 is programmed
  } cases[] = {
      // A page read twice, the last one never: as many pages, other bytes.
      {"page repeated", FLASH_PAGES, -off_t(PAGE_BYTES)},
      // A page skipped: one page fewer.
      {"page skipped", 200, off_t(PAGE_BYTES)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBridge();
    m_view.Replace("");
    const std::string path = WriteImage(NumberedPages(c.pages));
    bool moved = false;

    EXPECT_EQ(FlashWithActionAt(path, "FRAME 02 0 100 0",
                                [&] {
                                  const int fd = DescriptorOf(path);
                                  moved = fd >= 0 && ::lseek(fd, c.move, SEEK_CUR) >= 0;
                                }),
              RUN_FILE_ERROR);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(m_view.Text().ends_with(ChangedText(path))) << m_view.Text();
  }
}

// An image that fails to read is told as one that is not there, before any bridge.
TEST_F(InprocRunTest, ImageThatFailsToReadEndsTheRunBeforeTheBridge) {
  // A regular file whose first read fails (EIO).
  const std::string path = "/proc/self/mem";
  for (auto procedure : {FlashThreadProc, VerifyImageProc}) {
    m_view.Replace("");
    tovrak_test::Setup().image_path = path;
    EXPECT_EQ(Run(procedure), RUN_FILE_ERROR);
    EXPECT_EQ(m_view.Text(), std::string(TXT_FILE_NOT_FOUND) + path + "\n" + TXT_HELP_IMAGE);
    EXPECT_TRUE(inproc_bridge::TakeTranscript().empty());
  }
}

// "0 of 0 pages checked" would read as a match.
TEST_F(InprocRunTest, VerifyRefusesAnEmptyImageBeforeTheBridge) {
  const std::string path = WriteImage({});
  tovrak_test::Setup().image_path = path;

  EXPECT_EQ(Run(VerifyImageProc), RUN_FILE_ERROR);
  EXPECT_EQ(m_view.Text(), FormatText(FMT_IMAGE_EMPTY, path.c_str()) + TXT_HELP_IMAGE);
  EXPECT_TRUE(inproc_bridge::TakeTranscript().empty());
}

}  // namespace
