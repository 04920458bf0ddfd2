// Stop requests on Linux: the stop signals are blocked and read from a signalfd, the
// wake-up is an eventfd, and Wait() is one poll() on both; so nothing but plain reads
// happens on a signal, and no other thread's wait is cut short by one.
//
// Either descriptor can fail to be made (no descriptors left, a kernel without them).
// Then the signals are caught by a handler that only records them, and a wake-up is a
// pipe or, without one, a flag; Wait() then also looks at the records every few
// milliseconds, so that a stop is never missed.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "engine/platform/stop.h"

namespace platform {
namespace {

// The signals taken as stop requests, and what each one asks. A closed terminal window
// or a dropped ssh session (SIGHUP) and the quit key (SIGQUIT) end a run as SIGTERM
// does: cleanly, with the bridge out of flash mode.
struct StopSignal {
  int number;
  StopRequest request;
};
constexpr StopSignal STOP_SIGNALS[] = {
    {SIGINT, StopRequest::Interrupt},
    {SIGTERM, StopRequest::Terminate},
    {SIGHUP, StopRequest::Terminate},
    {SIGQUIT, StopRequest::Terminate},
};
constexpr int SIGNAL_COUNT = static_cast<int>(std::size(STOP_SIGNALS));
constexpr int FALLBACK_POLL_MS = 20;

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

// What the fallback handler records: signals caught and not yet taken, per signal, and
// a pipe to wake the waiting poll(). Lock-free atomics are safe in a handler.
std::atomic<int> g_caught[SIGNAL_COUNT];
std::atomic<int> g_handlerPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void RecordSignal(int signal_number) {
  const int saved_errno = errno;
  for (int i = 0; i < SIGNAL_COUNT; ++i) {
    if (STOP_SIGNALS[i].number == signal_number) g_caught[i].fetch_add(1);
  }
  const int fd = g_handlerPipe.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// A request the handler recorded, or None.
StopRequest TakeCaught() {
  for (int i = 0; i < SIGNAL_COUNT; ++i) {
    int count = g_caught[i].load();
    while (count > 0 && !g_caught[i].compare_exchange_weak(count, count - 1)) {
    }
    if (count > 0) return STOP_SIGNALS[i].request;
  }
  return StopRequest::None;
}

void Drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

struct StopEvents::State {
  sigset_t set{};
  sigset_t previous{};
  int signal_fd = -1;
  int wake_fd = -1;      // eventfd, or the read end of wake_pipe
  int wake_write = -1;   // where Wake() writes
  bool wake_is_pipe = false;
  std::atomic<bool> woken{false};
  int handler_pipe[2] = {-1, -1};
  bool handlers_installed = false;
  struct sigaction previous_actions[SIGNAL_COUNT] = {};
};

StopEvents::StopEvents() : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  sigemptyset(&s.set);
  for (const StopSignal& stop : STOP_SIGNALS) sigaddset(&s.set, stop.number);
  pthread_sigmask(SIG_BLOCK, &s.set, &s.previous);
  s.signal_fd = signalfd(-1, &s.set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.signal_fd < 0) {
    // Caught instead of read: the handler records, Wait() takes the records.
    for (auto& caught : g_caught) caught.store(0);
    if (pipe2(s.handler_pipe, O_CLOEXEC | O_NONBLOCK) == 0) g_handlerPipe.store(s.handler_pipe[1]);
    struct sigaction action {};
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < SIGNAL_COUNT; ++i)
      sigaction(STOP_SIGNALS[i].number, &action, &s.previous_actions[i]);
    s.handlers_installed = true;
    pthread_sigmask(SIG_UNBLOCK, &s.set, nullptr);
  }
  s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.wake_write = s.wake_fd;
  if (s.wake_fd < 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      s.wake_fd = ends[0];
      s.wake_write = ends[1];
      s.wake_is_pipe = true;
    }
  }
}

StopEvents::~StopEvents() {
  State& s = *m_state;
  if (s.handlers_installed) {
    for (int i = 0; i < SIGNAL_COUNT; ++i)
      sigaction(STOP_SIGNALS[i].number, &s.previous_actions[i], nullptr);
    g_handlerPipe.store(-1);
  }
  for (const int fd : {s.wake_fd, s.signal_fd, s.handler_pipe[0], s.handler_pipe[1]})
    if (fd >= 0) ::close(fd);
  if (s.wake_is_pipe && s.wake_write >= 0) ::close(s.wake_write);
  pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
}

void StopEvents::Wake() {
  State& s = *m_state;
  s.woken.store(true);
  if (s.wake_write < 0) return;
  if (s.wake_is_pipe) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(s.wake_write, &byte, 1);
  } else {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(s.wake_write, &one, sizeof one);
  }
}

StopRequest StopEvents::Wait() {
  State& s = *m_state;
  // Without both descriptors a record could come without a poll() to see it.
  const bool look_often = s.signal_fd < 0 || s.wake_fd < 0;
  for (;;) {
    if (s.woken.load()) return StopRequest::None;
    if (s.handlers_installed) {
      const StopRequest caught = TakeCaught();
      if (caught != StopRequest::None) return caught;
    }
    pollfd fds[3];
    int count = 0;
    if (s.wake_fd >= 0) fds[count++] = {s.wake_fd, POLLIN, 0};
    const int signal_index = count;
    if (s.signal_fd >= 0) fds[count++] = {s.signal_fd, POLLIN, 0};
    if (s.handler_pipe[0] >= 0) fds[count++] = {s.handler_pipe[0], POLLIN, 0};
    const int ready = poll(fds, nfds_t(count), look_often ? FALLBACK_POLL_MS : -1);
    if (ready < 0 && errno != EINTR) {
      if (!look_often) return StopRequest::None;  // nothing left to wait on
      continue;
    }
    if (ready <= 0) continue;
    // A wake-up goes before a request that came at the same time.
    if (s.woken.load()) return StopRequest::None;
    if (s.handler_pipe[0] >= 0) Drain(s.handler_pipe[0]);
    if (s.signal_fd >= 0 && (fds[signal_index].revents & POLLIN)) {
      signalfd_siginfo info{};
      if (::read(s.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const StopRequest request = RequestOf(static_cast<int>(info.ssi_signo));
        if (request != StopRequest::None) return request;
      }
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
