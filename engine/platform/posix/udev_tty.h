// What the serial device list (serial_devices.cpp) and the device monitor
// (device_monitor_udev.cpp) share: both take the "tty" subsystem from libudev, so that a
// device the monitor announces is the one the next listing finds.
#pragma once

#include <libudev.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace platform::posix {

inline constexpr char TTY_SUBSYSTEM[] = "tty";

// Owners of libudev's reference-counted objects: each drops its one reference.
struct UdevUnref {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
  void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

// The /dev/serial/by-id/ link among `devlinks` (udev's DEVLINKS property: the device's
// links, separated by spaces); "" when there is none.
std::string ByIdLink(std::string_view devlinks);

// A value udev gives (a property or a sysfs attribute; nullptr when missing) without
// the newline and padding spaces at its end; "" for a missing one.
std::string Text(const char* value);

// The first of `names` whose Text() is not empty; "" when none is. The device list
// names a device in the order: udev's hardware database, udev's own reading of the
// device, the device's own USB string.
std::string FirstName(std::initializer_list<const char*> names);

}  // namespace platform::posix
