// Time on POSIX: steady milliseconds, calendar seconds, sleeps that survive signals.
#include <cerrno>
#include <ctime>

#include "engine/platform.h"

namespace platform {

std::int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t WallSeconds() { return std::int64_t(std::time(nullptr)); }

void SleepMs(std::int64_t ms) {
  if (ms <= 0) return;
  timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // A signal (SIGINT sets the abort flag) must not shorten the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
