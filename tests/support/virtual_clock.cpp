/*
 * A sleep advances atomic counters and joins a mutex-guarded list instead of blocking the thread.
 */
#include "tests/support/virtual_clock.h"

namespace tovrak_test {

std::int64_t VirtualClock::NowMs() { return m_now += advance_ms_per_reading.load(); }

void VirtualClock::SleepMs(std::int64_t ms) {
  if (ms > 0) m_now += ms;
  m_sleptMs += ms;
  int sleeps = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleeps.push_back(ms);
    sleeps = int(m_sleeps.size());
  }
  // Called with m_mutex released, so the callback can call Sleeps() without deadlocking.
  if (on_sleep) on_sleep(sleeps);
}

std::vector<std::int64_t> VirtualClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sleeps;
}

}  // namespace tovrak_test
