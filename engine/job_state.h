// What a run reports through and what it is handed.
//
// A run (the flashing job, a read-back run, a reset, a bench procedure, the doctor) is
// started with one untyped argument: a FrontEnd*. Its first step, a BoundRun, takes from
// it once, at the start, what it is asked to do (its RunRequest), what it is given (its
// RunContext: image, port, stop, clock) and where it reports (its LogView), and clears the
// RunOutcome it fills. The engine knows no front end and keeps no state of a run of its
// own: the window, the command line and the tests each implement these interfaces, and
// several runs, each with its own FrontEnd, may run at once in one process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/clock.h"
#include "engine/run_context.h"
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

// What a run receives as its argument, owned by the front end that starts it. The
// front end sets `request` and `context` before the run starts, and the run reads them
// once, at its start; `outcome` is written by the run and read by the front end once the
// run has ended. A front end that sets nothing starts the run as the window's BEGIN does
// with VERIFY unchecked, on no image and the port "empty", with no way to stop it.
class FrontEnd {
 public:
  virtual LogView* GetLogView() = 0;  // nullptr: the run's reports go nowhere
  RunRequest request;
  RunContext context;
  RunOutcome outcome;

 protected:
  ~FrontEnd() = default;
};

// The first step of every run: takes `front_end`'s request, context and view, and clears
// its outcome. A run without a front end gets the default request and context, and its
// reports and outcome go nowhere. Lives on the run's thread for the run's length; the
// steps of the run take it by reference.
class BoundRun {
 public:
  explicit BoundRun(void* front_end);
  BoundRun(const BoundRun&) = delete;
  BoundRun& operator=(const BoundRun&) = delete;

  const RunRequest& Request() const { return m_request; }
  RunOutcome& Outcome() { return *m_outcome; }
  // The image chosen (nullopt: none), and the port, as the front end gave them.
  const std::optional<std::string>& ImagePath() const { return m_context.image_path; }
  const std::string& PortName() const { return m_context.port_name; }
  const StopToken& Stop() const { return m_context.stop; }
  bool StopRequested() const { return m_context.stop.Requested(); }
  Clock& Time() const { return m_context.clock ? *m_context.clock : RealClock(); }
  // The front end's view; a view that takes nothing when it gave none.
  LogView& Log() const { return *m_log; }

 private:
  class Nowhere final : public LogView {
   public:
    void Append(std::string_view) override {}
    void Replace(std::string_view) override {}
  };
  RunRequest m_request;
  RunContext m_context;
  mutable Nowhere m_nowhere;
  LogView* m_log = &m_nowhere;
  RunOutcome m_unbound;  // the outcome of a run without a front end
  RunOutcome* m_outcome = &m_unbound;
};
