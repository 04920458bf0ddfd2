// What the job tests share: a recording log view, a virtual clock, images made of
// numbered pages, one run of the job against the simulated bridge, and readings of
// the bridge's transcript.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/constants.h"
#include "engine/job_state.h"
#include "tests/support/support.h"

namespace jobtest {

// A log view that keeps its text and every text it was given by Replace.
class RecordingView final : public LogView, public FrontEnd {
 public:
  explicit RecordingView(std::string initial = tovrak::TXT_BEGIN) : m_text(std::move(initial)) {}
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override;
  void Replace(std::string_view text) override;
  std::string Text() const;
  std::vector<std::string> Replaced() const;
  // Called on the job's thread after each Replace, with the text.
  std::function<void(const std::string&)> on_replace;

 private:
  mutable std::mutex m_mutex;
  std::string m_text;
  std::vector<std::string> m_replaced;
};

// Milliseconds that move only when told; sleeps cost nothing and are counted.
class VirtualClock final : public Clock {
 public:
  std::int64_t NowMs() override;
  void SleepMs(std::int64_t ms) override;
  std::int64_t SleptMs() const { return m_sleptMs.load(); }
  // When set, each reading first advances the clock by this many milliseconds.
  std::atomic<std::int64_t> advance_ms_per_reading{0};
  // Called after each sleep with the number of sleeps so far.
  std::function<void(int)> on_sleep;

 private:
  std::atomic<std::int64_t> m_now{1'700'000'000'000};
  std::atomic<std::int64_t> m_sleptMs{0};
  std::atomic<int> m_sleeps{0};
};

// Page `index` of a test image: 256 bytes, never blank, different for every index.
std::vector<std::uint8_t> DataPage(int index);
// Pages first .. first + count - 1 of data, or `count` blank pages.
std::vector<std::uint8_t> DataPages(int first, int count);
std::vector<std::uint8_t> BlankPages(int count);
void AppendBytes(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes);
// The image as the flash holds it after a run: padded with 0xFF to 512 KiB.
std::vector<std::uint8_t> AsFlash(std::vector<std::uint8_t> image);

// "S P" of every FRAME line with opcode `op` ("02", "99", "C7").
std::vector<std::string> FramePositions(const std::vector<std::string>& transcript,
                                        const std::string& op);

struct JobRun {
  unsigned result = 99;
  std::string log;
  std::vector<std::string> replaced;
  std::vector<std::string> transcript;
  std::vector<std::uint8_t> flash;
  bool job_running_after = true;
  bool abort_requested_after = true;
};

// Each test: fresh job state, a virtual clock installed, a temp folder.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `bytes` as an image file in the temp folder; returns its path.
  std::string WriteImage(const std::vector<std::uint8_t>& bytes, const std::string& name = "image.rpd");

  // Starts the simulated bridge with `sim_args`, runs FlashThreadProc on this thread
  // with g_strImagePath = image_path (left unset for nullopt: no image chosen) and
  // g_strPortName = the sim's port (or `port_name` when given), stops the sim and
  // gathers what it saw.
  JobRun Run(const std::optional<std::string>& image_path, const std::vector<std::string>& sim_args = {},
             const std::optional<std::string>& port_name = std::nullopt);

  tovrak_test::TempDir m_dir;
  VirtualClock m_clock;
  RecordingView m_view;
};

}  // namespace jobtest
