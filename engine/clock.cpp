/*
 * Hands out the installed clock or, while none is set, one that forwards to the platform's timing.
 */
#include "engine/clock.h"

#include <atomic>

#include "engine/platform/timing.h"

namespace {

class RealClock final : public Clock {
 public:
  std::int64_t NowMs() override { return platform::MonotonicMs(); }
  void SleepMs(std::int64_t ms) override { platform::SleepMs(ms); }
};

RealClock g_realClock;
std::atomic<Clock*> g_installedClock{nullptr};

}  // namespace

Clock& CurrentClock() {
  // One load, so the test and the dereference see the same pointer.
  Clock* installed = g_installedClock.load();
  return installed ? *installed : g_realClock;
}

void InstallClock(Clock* clock) { g_installedClock.store(clock); }
