// The latency timer of a USB serial adapter as Linux shows it: the usb-serial driver's
// attribute <sysfs root>/bus/usb-serial/devices/<tty>/latency_timer (FTDI's adapters
// have it, most others do not). The sysfs root is a parameter, so that a tree laid out
// in a folder can stand in for /sys.
#pragma once

#include <string>

namespace platform::posix {

inline constexpr char SYSFS_ROOT[] = "/sys";

// The tty name behind a device path, every symbolic link followed (a
// /dev/serial/by-id/... link -> "ttyUSB0"); "" when the path leads to nothing.
std::string TtyNameOf(const std::string& device_path);

// Where the timer of the adapter behind the tty `tty` is shown.
std::string LatencyTimerFile(const std::string& tty, const std::string& sysfs_root = SYSFS_ROOT);

// The timer of the adapter behind `device_path` in milliseconds (0 to 255); -1 when the
// path leads to nothing, its tty has no timer file, or the file holds no such number.
int ReadLatencyTimer(const std::string& device_path, const std::string& sysfs_root = SYSFS_ROOT);

}  // namespace platform::posix
