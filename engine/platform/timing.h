// Time: the steady clock, the calendar clock and sleeping.
#pragma once

#include <cstdint>

namespace platform {

std::int64_t MonotonicMs();     // steady clock, milliseconds
std::int64_t WallSeconds();     // calendar clock, whole seconds
void SleepMs(std::int64_t ms);  // blocks the calling thread for ms of real time, whatever
                                // signals arrive meanwhile; nothing for ms <= 0

}  // namespace platform
