// Who else uses a serial device.
//
// A terminal program or a serial monitor usually takes no lock on the device, so the
// exclusive open alone does not keep the bridge link apart from it. Opening therefore
// first looks for other processes that hold the device open, as far as the system
// lets this process see them. Nothing here opens the device itself.
#pragma once

#include <string>
#include <vector>

namespace platform {

// A process other than this one with the device open.
struct PortUser {
  long pid = 0;
  std::string program;  // its short command name; "" when the system does not tell
};

// The processes other than this one that hold `device_path` open, by process id.
// A process that holds the far end of a pseudo-terminal (its master side) is that
// line's other end, not a competing user, and is left out. Empty when there are none,
// when `device_path` is no character device, or when nothing can be seen.
std::vector<PortUser> OtherPortUsers(const std::string& device_path);

}  // namespace platform
