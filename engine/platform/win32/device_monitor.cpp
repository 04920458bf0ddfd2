// Word of serial devices coming and going, on Windows: the system broadcasts it to
// every top-level window (WM_DEVICECHANGE), which is where the window takes it; there
// is nothing to watch here.
#include "engine/platform/device_monitor.h"

namespace platform {

struct SerialDeviceMonitor::Parts {};

SerialDeviceMonitor::SerialDeviceMonitor() = default;
SerialDeviceMonitor::~SerialDeviceMonitor() = default;
bool SerialDeviceMonitor::IsOpen() const { return false; }
std::intptr_t SerialDeviceMonitor::WaitHandle() const { return -1; }
bool SerialDeviceMonitor::TakeChanges() { return false; }

}  // namespace platform
