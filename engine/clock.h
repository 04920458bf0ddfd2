// The time seam of the jobs: the steady millisecond clock and the waits of a run.
//
// The flashing job and the bench procedures take their clock readings and their
// long waits (erase countdown, erase pause) from the current Clock. The real one
// reads the system's steady clock and sleeps; tests install a virtual one so that a 10 s
// countdown costs nothing. The waits of the serial link itself stay in real time:
// they are waits for the bridge, not for the job.
#pragma once

#include <cstdint>

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of a steady clock: never set back, and only differences mean anything.
  virtual std::int64_t NowMs() = 0;
  virtual void SleepMs(std::int64_t ms) = 0;
};

// The clock in use; the real clock unless a test installed another.
Clock& CurrentClock();

// Installs `clock` for every later call of CurrentClock(); nullptr restores the
// real clock. The caller keeps ownership and must keep it alive while installed.
// Install before a run starts, not while one is running.
void InstallClock(Clock* clock);
