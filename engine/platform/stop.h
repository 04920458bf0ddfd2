// Stop requests from outside the program (the operator's Ctrl-C, the system asking a
// program to end) as events for the front end that runs a procedure on a worker.
#pragma once

#include <memory>

namespace platform {

// What came from outside. On POSIX the signals SIGINT, SIGTERM, SIGHUP and SIGQUIT.
enum class StopRequest {
  None,       // no request: Wait() was woken
  Interrupt,  // the operator's Ctrl-C (SIGINT)
  Terminate,  // the program is asked to end: SIGTERM, SIGHUP (its terminal went away),
              // SIGQUIT
};

// For as long as one exists, stop requests are taken as events for Wait() and do
// nothing else; the state before is restored when it goes. Create it on the waiting
// thread before the worker starts, so that the worker inherits that state. Where the
// system cannot give them as events (on POSIX: no signalfd or eventfd can be made), they
// are caught and recorded instead, and Wait() still returns each of them.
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
