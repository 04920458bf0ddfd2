// The serial device monitor on Linux: libudev's monitor of the "tty" subsystem, the
// one the device list enumerates (udev_tty.h).
//
// Listening to udev's own notices rather than the kernel's means a device is only
// reported once udev has created its node and its /dev/serial/by-id link, so that a
// listing made right after the notice already finds it.
#include <cstring>

#include "engine/platform/device_monitor.h"
#include "engine/platform/posix/udev_tty.h"

namespace platform {
namespace {

constexpr char UDEV_NOTICES[] = "udev";
constexpr const char* LIST_CHANGES[] = {"add", "remove"};

}  // namespace

struct SerialDeviceMonitor::Parts {
  posix::UdevPtr<udev> context;
  posix::UdevPtr<udev_monitor> monitor;  // empty when the system offers no notices
};

SerialDeviceMonitor::SerialDeviceMonitor() : m_parts(std::make_unique<Parts>()) {
  m_parts->context.reset(udev_new());
  if (!m_parts->context) return;
  posix::UdevPtr<udev_monitor> monitor(
      udev_monitor_new_from_netlink(m_parts->context.get(), UDEV_NOTICES));
  if (monitor &&
      udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), posix::TTY_SUBSYSTEM,
                                                      nullptr) >= 0 &&
      udev_monitor_enable_receiving(monitor.get()) >= 0)
    m_parts->monitor = std::move(monitor);
}

SerialDeviceMonitor::~SerialDeviceMonitor() = default;

bool SerialDeviceMonitor::IsOpen() const { return m_parts->monitor != nullptr; }

std::intptr_t SerialDeviceMonitor::WaitHandle() const {
  return m_parts->monitor ? udev_monitor_get_fd(m_parts->monitor.get()) : -1;
}

bool SerialDeviceMonitor::TakeChanges() {
  if (!m_parts->monitor) return false;
  bool changed = false;
  // The monitor's socket does not block: receiving ends when nothing is waiting.
  while (udev_device* received = udev_monitor_receive_device(m_parts->monitor.get())) {
    const posix::UdevPtr<udev_device> device(received);
    if (const char* action = udev_device_get_action(device.get())) {
      for (const char* listed : LIST_CHANGES)
        if (std::strcmp(action, listed) == 0) changed = true;
    }
  }
  return changed;
}

}  // namespace platform
