// Stop requests on Windows: the console's control events (Ctrl-C, Ctrl-Break, the
// console window closing, logoff and shutdown) reach a handler that the system runs
// on a thread of its own; the handler hands them to Wait() and, for the events after
// which the system ends the process, holds that thread until the run has ended.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "engine/platform/stop.h"

namespace platform {
namespace {

// After CTRL_CLOSE_EVENT the system ends the process about 5 s later whatever the
// handler does; the run's closing sequence has this long.
constexpr std::chrono::milliseconds CLOSE_GRACE{4500};
// The status a program ends with when Ctrl-C ends it (STATUS_CONTROL_C_EXIT).
constexpr UINT CONTROL_C_EXIT_STATUS = 0xC000013A;

StopRequest RequestOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return StopRequest::Interrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return StopRequest::Terminate;
    default:
      return StopRequest::None;
  }
}

// What the handler's thread and the waiting thread share. The handler holds it by
// shared_ptr, so that it outlives a StopEvents that goes while the handler still waits.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
  std::deque<StopRequest> requests;
};

// The one StopEvents that takes the events now; the handler reaches it here.
std::mutex g_currentMutex;
std::shared_ptr<Shared> g_current;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const StopRequest request = RequestOf(event);
  if (request == StopRequest::None) return FALSE;
  std::shared_ptr<Shared> state;
  {
    std::lock_guard<std::mutex> current(g_currentMutex);
    state = g_current;
  }
  if (!state) return FALSE;  // the system's own handling
  std::unique_lock<std::mutex> lock(state->mutex);
  state->requests.push_back(request);
  state->changed.notify_all();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The process ends when this returns: first let the run end.
  state->changed.wait_for(lock, CLOSE_GRACE, [&state] { return state->woken; });
  return TRUE;
}

}  // namespace

struct StopEvents::State {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

StopEvents::StopEvents() : m_state(std::make_unique<State>()) {
  {
    std::lock_guard<std::mutex> current(g_currentMutex);
    g_current = m_state->shared;
  }
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

StopEvents::~StopEvents() {
  SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
  {
    std::lock_guard<std::mutex> current(g_currentMutex);
    if (g_current == m_state->shared) g_current.reset();
  }
  // A handler still holding its thread for a closing console lets it go.
  Wake();
}

void StopEvents::Wake() {
  Shared& shared = *m_state->shared;
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.woken = true;
  shared.changed.notify_all();
}

StopRequest StopEvents::Wait() {
  Shared& shared = *m_state->shared;
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.changed.wait(lock, [&shared] { return shared.woken || !shared.requests.empty(); });
  if (shared.woken) return StopRequest::None;
  const StopRequest request = shared.requests.front();
  shared.requests.pop_front();
  return request;
}

void StopEvents::EndProcessBy(StopRequest) {
  std::fflush(nullptr);
  ExitProcess(CONTROL_C_EXIT_STATUS);
}

}  // namespace platform
