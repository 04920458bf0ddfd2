// The serial device monitor on Linux: libudev's monitor of the "tty" subsystem.
//
// Listening to udev's own notices rather than the kernel's means a device is only
// reported once udev has created its node and its /dev/serial/by-id link, so that a
// listing made right after the notice already finds it.
#include <libudev.h>

#include <cstring>

#include "engine/platform/device_monitor.h"

namespace platform {
namespace {

constexpr char kUdevNotices[] = "udev";
constexpr char kTtySubsystem[] = "tty";
constexpr const char* kListChanges[] = {"add", "remove"};

}  // namespace

struct SerialDeviceMonitor::Parts {
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
};

SerialDeviceMonitor::SerialDeviceMonitor() : m_parts(new Parts) {
  m_parts->context = udev_new();
  if (!m_parts->context) return;
  m_parts->monitor = udev_monitor_new_from_netlink(m_parts->context, kUdevNotices);
  if (!m_parts->monitor ||
      udev_monitor_filter_add_match_subsystem_devtype(m_parts->monitor, kTtySubsystem,
                                                      nullptr) < 0 ||
      udev_monitor_enable_receiving(m_parts->monitor) < 0) {
    if (m_parts->monitor) udev_monitor_unref(m_parts->monitor);
    m_parts->monitor = nullptr;
  }
}

SerialDeviceMonitor::~SerialDeviceMonitor() {
  if (m_parts->monitor) udev_monitor_unref(m_parts->monitor);
  if (m_parts->context) udev_unref(m_parts->context);
  delete m_parts;
}

bool SerialDeviceMonitor::IsOpen() const { return m_parts->monitor != nullptr; }

int SerialDeviceMonitor::WaitDescriptor() const {
  return m_parts->monitor ? udev_monitor_get_fd(m_parts->monitor) : -1;
}

bool SerialDeviceMonitor::TakeChanges() {
  if (!m_parts->monitor) return false;
  bool changed = false;
  // The monitor's socket does not block: receiving ends when nothing is waiting.
  while (udev_device* device = udev_monitor_receive_device(m_parts->monitor)) {
    if (const char* action = udev_device_get_action(device)) {
      for (const char* listed : kListChanges)
        if (std::strcmp(action, listed) == 0) changed = true;
    }
    udev_device_unref(device);
  }
  return changed;
}

}  // namespace platform
