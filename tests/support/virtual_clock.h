// The job's clock in virtual time, for InstallClock: a 10 s erase countdown costs
// nothing, and a test can see every wait the run asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/clock.h"

namespace tovrak_test {

// Milliseconds that move only when the run sleeps, or at each reading when told to.
// Readings and sleeps may come from the run's thread while the test reads the figures.
class VirtualClock final : public Clock {
 public:
  // First moves the clock on by advance_ms_per_reading, then reads it.
  std::int64_t NowMs() override;
  // Moves the clock on by `ms` at once, keeps the sleep, then calls on_sleep.
  void SleepMs(std::int64_t ms) override;

  std::int64_t SleptMs() const { return m_sleptMs.load(); }  // all sleeps together
  std::vector<std::int64_t> Sleeps() const;                  // each sleep, in order

  // When set, each reading first advances the clock by this many milliseconds: a run
  // then takes that long between two readings (the time a page takes, say).
  std::atomic<std::int64_t> advance_ms_per_reading{0};
  // Called after each sleep with the number of sleeps so far. Set before the run.
  std::function<void(int)> on_sleep;

 private:
  std::atomic<std::int64_t> m_now{1'700'000'000'000};  // far from 0, like a steady clock
  std::atomic<std::int64_t> m_sleptMs{0};
  mutable std::mutex m_mutex;
  std::vector<std::int64_t> m_sleeps;
};

}  // namespace tovrak_test
