// The worker thread of the window's one job, shared by every window of the program.
//
// Start() runs the procedure on a new thread with the window as its argument and,
// when the run has ended, clears the window's g_bJobRunning and g_bAbortRequested
// (window_state.h), appends the lines that follow its own texts (JobEndLines: the
// window's hints after the run, from its result and its outcome; nothing after the
// doctor's checks) to the log view; then it tells the window that the run has ended. The window keeps the JobWorker, asks whether the
// run has ended and joins it at the end; nothing here touches a control.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "engine/link_timing.h"
#include "engine/run_request.h"

namespace tovrak::dialog {

class JobWorker {
 public:
  using Procedure = unsigned (*)(void*);

  JobWorker() = default;
  ~JobWorker();  // joins a started worker (the window ends the job before it goes)
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Starts `procedure(front_end)`, `front_end` a FrontEnd* or null; `port_name` is the name the run takes at its start,
  // of which the reason line speaks, `timing` the pace it runs at, `outcome` (may be
  // null) what the run leaves, read once it returned, `kind` the run it is (the lines
  // after it depend on that). `on_end` (may be empty) is called
  // last on the worker thread, once Ended() is true. False when no thread could be made
  // (nothing runs). A worker started before must have been joined.
  bool Start(Procedure procedure, void* front_end, std::string port_name,
             LinkTiming timing = LinkTiming::Responsive, std::function<void()> on_end = {},
             const RunOutcome* outcome = nullptr, RunKind kind = RunKind::Flash);

  bool Started() const { return m_thread.joinable(); }
  // True once the procedure has returned and its reason line stands in the log view.
  bool Ended() const { return WaitEnded(std::chrono::milliseconds(0)); }
  // Waits at most `bound` for the end; true when it came. A worker never started
  // counts as ended.
  bool WaitEnded(std::chrono::milliseconds bound) const;
  void Join();  // after Ended(); nothing when not started
  // What the procedure returned (engine/result.h), once Ended(); RUN_OK before.
  unsigned Result() const { return m_result.load(); }

 private:
  std::thread m_thread;
  std::future<void> m_ended;
  std::atomic<unsigned> m_result{0};
};

}  // namespace tovrak::dialog
