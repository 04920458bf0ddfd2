// Time on Win32: steady milliseconds from the performance counter, sleeps of the
// calling thread.
#include <windows.h>

#include "engine/platform.h"

namespace platform {

std::int64_t MonotonicMs() {
  // The counter's frequency is fixed at boot; read once.
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return std::int64_t(value.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const std::int64_t ticks = std::int64_t(now.QuadPart);
  // Split to keep ticks * 1000 from overflowing after a long uptime.
  return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

void SleepMs(std::int64_t ms) {
  // Sleep takes a DWORD; INFINITE (all bits set) must not be reached by accident.
  while (ms > 0) {
    const DWORD step = ms > 0x7FFFFFFF ? 0x7FFFFFFF : DWORD(ms);
    Sleep(step);
    ms -= step;
  }
}

}  // namespace platform
