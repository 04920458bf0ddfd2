// Stop requests on Linux: the stop signals are blocked and read from a signalfd, the
// wake-up is an eventfd, and Wait() is one poll() on both; so nothing but plain reads
// happens on a signal, and no other thread's wait is cut short by one.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "engine/platform/stop.h"

namespace platform {
namespace {

// The signals taken as stop requests, and what each one asks.
struct StopSignal {
  int number;
  StopRequest request;
};
constexpr StopSignal STOP_SIGNALS[] = {
    {SIGINT, StopRequest::Interrupt},
    {SIGTERM, StopRequest::Terminate},
};

StopRequest RequestOf(int signal_number) {
  for (const StopSignal& stop : STOP_SIGNALS)
    if (stop.number == signal_number) return stop.request;
  return StopRequest::None;
}

int SignalOf(StopRequest request) {
  for (const StopSignal& stop : STOP_SIGNALS)
    if (stop.request == request) return stop.number;
  return SIGTERM;
}

}  // namespace

struct StopEvents::State {
  sigset_t set{};
  sigset_t previous{};
  int signal_fd = -1;
  int wake_fd = -1;
};

StopEvents::StopEvents() : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  sigemptyset(&s.set);
  for (const StopSignal& stop : STOP_SIGNALS) sigaddset(&s.set, stop.number);
  pthread_sigmask(SIG_BLOCK, &s.set, &s.previous);
  s.signal_fd = signalfd(-1, &s.set, SFD_CLOEXEC | SFD_NONBLOCK);
  s.wake_fd = eventfd(0, EFD_CLOEXEC);
}

StopEvents::~StopEvents() {
  State& s = *m_state;
  if (s.wake_fd >= 0) ::close(s.wake_fd);
  if (s.signal_fd >= 0) ::close(s.signal_fd);
  pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
}

void StopEvents::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_state->wake_fd, &one, sizeof one);
}

StopRequest StopEvents::Wait() {
  State& s = *m_state;
  for (;;) {
    pollfd fds[2] = {{s.wake_fd, POLLIN, 0}, {s.signal_fd, POLLIN, 0}};
    const int ready = poll(fds, s.signal_fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return StopRequest::None;  // nothing left to wait on
    }
    if (fds[0].revents & POLLIN) return StopRequest::None;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(s.signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const StopRequest request = RequestOf(static_cast<int>(info.ssi_signo));
      if (request != StopRequest::None) return request;
    }
  }
}

void StopEvents::EndProcessBy(StopRequest request) {
  const int signal_number = SignalOf(request);
  signal(signal_number, SIG_DFL);
  pthread_sigmask(SIG_SETMASK, &m_state->previous, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace platform
