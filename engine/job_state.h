// The job state shared by a front end's thread and the worker thread of a run,
// and the two log view operations through which a run reports.
//
// A run (the flashing job or a bench procedure) is started with one untyped
// argument: a FrontEnd*. At its start it sets g_pMainDlg to that argument and
// g_pLogView to the front end's log view; LogAppend/LogReplace then reach that view.
// What the run is asked to do it takes from the front end's RunRequest, once (a
// BoundRun); what it leaves it puts in the front end's RunOutcome.
// The engine knows no front end: the window, the command line and the tests each
// implement these two interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/run_request.h"

// Where a run stands, as a value beside its log texts: a front end draws a bar or a
// figure from it without reading the texts.
struct RunProgress {
  enum class Phase {
    Erasing,    // the erase wait of the flashing job; seconds_left counts it down
    Flashing,   // the page loop of the flashing job, reported before each page is sent
    Verifying,  // verify: after each page read back
    Reading,    // read: after each page saved
  };
  Phase phase = Phase::Flashing;
  int pages_done = 0;         // pages sent (read) so far
  int pages_to_send = 0;      // pages of the whole run
  double seconds_left = 0.0;  // the run's estimate of the time still needed; 0 when none
};

// The view a run writes into. Append and Replace hand the text to the view, and do
// nothing once the front end has declared the view gone. They are called on the run's
// worker thread and need not wait for the thread that owns the view: a view may apply
// them later, on its own thread, in the order they were made, and may skip a Replace
// (and what was appended to it) that a later Replace supersedes; the text it ends up
// showing is the one the calls made it. A progress value comes just before the text
// that shows it.
class LogView {
 public:
  virtual void Append(std::string_view text) = 0;   // text at the end, caret after it
  virtual void Replace(std::string_view text) = 0;  // the view holds exactly text
  virtual void Progress(const RunProgress& progress) { (void)progress; }  // default: unused
  // A line the operator should read at once, beside the run's texts (a slow adapter);
  // by default appended.
  virtual void Notice(std::string_view line) { Append(line); }

 protected:
  ~LogView() = default;
};

// What a run receives as its argument. `request` is set by the front end before the
// run starts and read by the run once, at its start; `outcome` is written by the run
// and read by the front end once the run has ended. A front end that sets nothing
// starts the run as the window's BEGIN does with VERIFY unchecked.
class FrontEnd {
 public:
  virtual LogView* GetLogView() = 0;
  RunRequest request;
  RunOutcome outcome;

 protected:
  ~FrontEnd() = default;
};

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

extern SharedText g_strPortName;   // "empty" at start; the run takes a copy at its start
// "empty" at start; set before the worker starts. No image is chosen while it was never
// set (GetIfSet()): an image file that is literally named "empty" is an image.
extern SharedText g_strImagePath;
extern std::atomic<LogView*> g_pLogView;   // set by every run from its argument
extern std::atomic<void*> g_pMainDlg;      // the run's argument, kept for nobody further
extern std::atomic<std::uint8_t> g_bAbortRequested;  // set by the front end, cleared by the job
extern std::atomic<std::uint8_t> g_bJobRunning;      // set by the front end, cleared by the run

// Binding step of every run: g_pMainDlg = argument, g_pLogView = its log view.
// Returns the argument as a FrontEnd (nullptr for none).
FrontEnd* BindFrontEnd(void* front_end);

// The first step of every run: binds `front_end` (BindFrontEnd), copies its request
// and clears its outcome. A run without a front end gets the default request, and
// its outcome goes nowhere. Lives on the run's thread for the run's length.
class BoundRun {
 public:
  explicit BoundRun(void* front_end);
  BoundRun(const BoundRun&) = delete;
  BoundRun& operator=(const BoundRun&) = delete;

  const RunRequest& Request() const { return m_request; }
  RunOutcome& Outcome() { return *m_outcome; }

 private:
  RunRequest m_request;
  RunOutcome m_unbound;  // the outcome of a run without a front end
  RunOutcome* m_outcome;
};

// Forward to g_pLogView; nothing when no view is bound.
void LogAppend(std::string_view text);
void LogReplace(std::string_view text);
void LogProgress(const RunProgress& progress);
void LogNotice(std::string_view line);

// Back to the state at process start (both texts "empty", the image path unset, no
// view, flags 0): all the job state a process holds.
// For front ends and tests that run several jobs in one process; never while a run runs.
void ResetJobState();
