// Stop requests from outside the program (the operator's Ctrl-C, the system asking a
// program to end) as events for the front end that runs a procedure on a worker.
#pragma once

#include <memory>

namespace platform {

// What came from outside. On POSIX the signals SIGINT and SIGTERM.
enum class StopRequest {
  None,       // no request: Wait() was woken
  Interrupt,  // the operator's Ctrl-C (SIGINT)
  Terminate,  // the system or another program asks the program to end (SIGTERM)
};

// For as long as one exists, stop requests are taken as events for Wait() and do
// nothing else (no handler runs, no wait of another thread is cut short); the state
// before is restored when it goes. Create it on the waiting thread before the worker
// starts, so that the worker inherits that state.
class StopEvents {
 public:
  StopEvents();
  ~StopEvents();
  StopEvents(const StopEvents&) = delete;
  StopEvents& operator=(const StopEvents&) = delete;

  // From any thread: wakes Wait(), now and on every later call.
  void Wake();

  // Blocks until Wake() was called (returns None) or a stop request arrived (returns
  // it, once per request). A wake-up goes before a request that came at the same time.
  // Returns None also when the events can no longer be waited for.
  StopRequest Wait();

  // Ends the process as `request` ends a program that does not take it as an event
  // (the signal's default action).
  [[noreturn]] void EndProcessBy(StopRequest request);

 private:
  struct State;  // per system
  std::unique_ptr<State> m_state;
};

}  // namespace platform
