// The runs against the in-process bridge in virtual time, for what a pseudo-terminal
// shows only slowly or not to the millisecond: whole-flash runs, the erase waits as
// the wire sees them, and the progress values beside the texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge-inproc/inproc_bridge.h"
#include "engine/bench.h"
#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "engine/readback.h"
#include "tests/support/support.h"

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

// Page `index` of a test image: never blank, different for every index.
std::vector<std::uint8_t> NumberedPages(int count) {
  std::vector<std::uint8_t> bytes(std::size_t(count) * PAGE_BYTES, 0x00);
  for (int i = 0; i < count; ++i) {
    bytes[std::size_t(i) * PAGE_BYTES] = std::uint8_t(i);
    bytes[std::size_t(i) * PAGE_BYTES + 1] = std::uint8_t(i >> 8);
  }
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

class InprocRunTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
  void SetUp() override {
    tovrak_sim::Config config;
    config.program_ms = 1.5;
    inproc_bridge::Reset(config);
    ResetJobState();
    g_strPortName.Set(inproc_bridge::kBridgeDevice);
  }
  void TearDown() override { ResetJobState(); }

  unsigned Run(unsigned (*procedure)(void*)) {
    g_bJobRunning.store(1);
    const unsigned result = procedure(static_cast<FrontEnd*>(&m_view));
    EXPECT_EQ(g_bJobRunning.load(), 0);
    EXPECT_EQ(inproc_bridge::OpenPorts(), 0);
    return result;
  }

  ProgressView m_view;
};

TEST_F(InprocRunTest, WholeFlashJobWaitsOutTheEraseAndLeavesAfterTheLastPage) {
  const std::vector<std::uint8_t> image = NumberedPages(FLASH_PAGES);
  g_strImagePath.Set(WriteImage(image));

  EXPECT_EQ(Run(FlashThreadProc), RUN_OK);
  EXPECT_EQ(inproc_bridge::Bridge().Flash(), image);
  EXPECT_FALSE(inproc_bridge::Bridge().InFlashMode());
  EXPECT_EQ(m_view.Text(), FormatText(FMT_COMPLETE, 100.0));

  const auto lines = inproc_bridge::TakeTranscript();
  const std::vector<std::string> frames = Frames(lines);
  ASSERT_EQ(frames.size(), std::size_t(FLASH_PAGES) + 2);  // erase, pages, leave
  EXPECT_EQ(frames.front(), "FRAME C7 0 0 0");
  EXPECT_EQ(frames[1], "FRAME 02 0 0 0");
  EXPECT_EQ(frames[frames.size() - 2], "FRAME 02 7 255 0");
  EXPECT_EQ(frames.back(), "FRAME 99 8 255 0");  // the sector has moved on, the page not
  EXPECT_EQ(lines.back().line, "AT AT");
  // The first page goes out only after the whole erase wait.
  const std::int64_t erase_at = FirstLineAt(lines, "FRAME C7");
  const std::int64_t first_page_at = FirstLineAt(lines, "FRAME 02");
  EXPECT_GE(first_page_at - erase_at, ERASE_WAIT_SECONDS * 1000);
}

TEST_F(InprocRunTest, ProgressValuesComeWithTheTextsThatShowThem) {
  // Blank gaps are not sent, and not counted.
  std::vector<std::uint8_t> image = NumberedPages(7);
  for (int blank : {1, 4}) {
    std::fill_n(image.begin() + long(blank) * long(PAGE_BYTES), PAGE_BYTES, BLANK_BYTE);
  }
  g_strImagePath.Set(WriteImage(image));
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
  g_strImagePath.Set(WriteImage(image));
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
  EXPECT_TRUE(text.ends_with(FormatText(FMT_VERIFY_MISMATCH_COUNT, kDiffering))) << text;
  ASSERT_FALSE(m_view.shown.empty());
  EXPECT_EQ(m_view.shown.back().progress.phase, RunProgress::Phase::Verifying);
  EXPECT_EQ(m_view.shown.back().progress.pages_done, FLASH_PAGES);
  EXPECT_EQ(Frames(inproc_bridge::TakeTranscript()).back(), "FRAME 99 8 0 0");
}

TEST_F(InprocRunTest, ReadSavesTheWholeFlash) {
  std::vector<std::uint8_t>& flash = inproc_bridge::Bridge().Flash();
  flash = NumberedPages(FLASH_PAGES);
  const std::filesystem::path out = m_dir.Path() / "backup.rpd";
  SetReadFlashRequest(ReadFlashRequest{.out_path = out.string()});

  EXPECT_EQ(Run(ReadFlashProc), RUN_OK);
  EXPECT_EQ(tovrak_test::ReadFileBytes(out), flash);
  EXPECT_EQ(m_view.Text(), FormatText(FMT_READ_SAVED, FLASH_PAGES, int(FLASH_BYTES),
                                      out.string().c_str()));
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

}  // namespace
