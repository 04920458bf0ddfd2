// Word of serial devices coming and going, on Windows: the system broadcasts it to
// every top-level window (WM_DEVICECHANGE), which is where the window takes it; there
// is no descriptor to watch.
#include "engine/platform/device_monitor.h"

namespace platform {

SerialDeviceMonitor::SerialDeviceMonitor() : m_parts(nullptr) {}
SerialDeviceMonitor::~SerialDeviceMonitor() = default;
bool SerialDeviceMonitor::IsOpen() const { return false; }
int SerialDeviceMonitor::WaitDescriptor() const { return -1; }
bool SerialDeviceMonitor::TakeChanges() { return false; }

}  // namespace platform
