// The time seam of the runs: the steady millisecond clock and the waits of a run.
//
// The flashing job and the bench procedures take their clock readings and their long
// waits (erase countdown, erase pause) from the Clock of their RunContext
// (engine/run_context.h). The real one reads the system's steady clock and sleeps; a
// test hands a run a virtual one so that a 10 s countdown costs nothing. The waits of
// the serial link itself stay in real time: they are waits for the bridge, not for the
// job.
#pragma once

#include <cstdint>

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of a steady clock: never set back, and only differences mean anything.
  virtual std::int64_t NowMs() = 0;
  virtual void SleepMs(std::int64_t ms) = 0;
};

// The system's steady clock. It keeps no state: every run may share it.
Clock& RealClock();
