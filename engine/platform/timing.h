// Time: the steady clock and sleeping.
#pragma once

#include <cstdint>

namespace platform {

std::int64_t MonotonicMs();     // steady clock, milliseconds
void SleepMs(std::int64_t ms);  // blocks the calling thread for ms of real time, whatever
                                // signals arrive meanwhile; nothing for ms <= 0

}  // namespace platform
