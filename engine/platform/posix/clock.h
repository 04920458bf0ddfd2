// The nanosecond clock and sleep that the POSIX files share.
#pragma once

#include <cstdint>

namespace platform::posix {

inline constexpr std::int64_t NS_PER_MS = 1000000;
inline constexpr std::int64_t NS_PER_SECOND = 1000000000;

std::int64_t MonotonicNs();
void SleepNs(std::int64_t ns);  // the whole time, whatever signals arrive; nothing for ns <= 0

}  // namespace platform::posix
