// The window's data model: the image and port it shows, the log view it binds, and the
// flags of its one job. The window's thread and the job's worker both reach them; a run
// never does: the window hands each of them to the run it starts (JobController, as the
// run's RunContext and FrontEnd), and nothing below the window reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/job_state.h"

// A text that one thread may replace while another reads it: every Get() returns a
// whole copy of one value that was Set(), or the initial text while none was.
class SharedText {
 public:
  explicit SharedText(std::string initial) : m_initial(initial), m_text(std::move(initial)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text = std::move(text);
    m_set = true;
  }
  // The text Set() gave, or nullopt while it holds the initial text unset (at start and
  // after Unset()), whatever that text reads.
  std::optional<std::string> GetIfSet() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set ? std::optional<std::string>(m_text) : std::nullopt;
  }
  void Unset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text = m_initial;
    m_set = false;
  }

 private:
  mutable std::mutex m_mutex;
  const std::string m_initial;
  std::string m_text;
  bool m_set = false;
};

// "empty" at start; what the port box shows, and the port of the next job.
extern SharedText g_strPortName;
// "empty" at start; set at BEGIN from the image box. No image is chosen while it was
// never set (GetIfSet()): an image file that is literally named "empty" is an image.
extern SharedText g_strImagePath;
extern std::atomic<LogView*> g_pLogView;  // the window's log view, while it has one
// Set on a Yes to the abort question and at the window's end; the job's stop. The
// controller puts it back when the job has ended.
extern std::atomic<std::uint8_t> g_bAbortRequested;
// Set when a job starts; cleared once its procedure has returned.
extern std::atomic<std::uint8_t> g_bJobRunning;

// Back to the state at process start (both texts "empty", the image path unset, no
// view, flags 0). For tests that open several windows in one process; never while a
// job runs.
void ResetJobState();
