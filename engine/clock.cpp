#include "engine/clock.h"

#include "engine/platform/timing.h"

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t NowMs() override { return platform::MonotonicMs(); }
  void SleepMs(std::int64_t ms) override { platform::SleepMs(ms); }
};

}  // namespace

Clock& RealClock() {
  // Stateless: the one object stands for the system's clock, not for anything a run set.
  static SystemClock system_clock;
  return system_clock;
}
