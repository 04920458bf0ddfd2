// Time on POSIX: steady milliseconds and sleeps that survive signals.
#include <cerrno>
#include <ctime>

#include "engine/platform/posix/clock.h"
#include "engine/platform/timing.h"

namespace platform {

namespace posix {

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

void SleepNs(std::int64_t ns) {
  if (ns <= 0) return;
  timespec left{time_t(ns / NS_PER_SECOND), long(ns % NS_PER_SECOND)};
  // A signal (SIGINT sets the abort flag) must not shorten the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace posix

std::int64_t MonotonicMs() { return posix::MonotonicNs() / posix::NS_PER_MS; }

void SleepMs(std::int64_t ms) { posix::SleepNs(ms * posix::NS_PER_MS); }

}  // namespace platform
