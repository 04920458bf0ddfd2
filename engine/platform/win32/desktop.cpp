// The desktop probes on Windows (see desktop.h). The programs they ask about (brltty,
// ModemManager, udev) are Linux's: every answer here says that it does not apply, and
// the root folder is not read. What Windows does to an adapter (a device without its
// driver under "Other devices", a Bluetooth COM port that blocks its open) gets probes
// of its own here, each answering whether it applies.
#include <windows.h>

#include <string>

#include "engine/platform/desktop.h"
#include "engine/platform/serial.h"
#include "engine/platform/win32/wide_text.h"

namespace platform {
namespace {

// The device namespace path of a port name, in upper case: COM names are the same in
// either case.
std::wstring UpperDevicePath(const std::string& port_name) {
  std::wstring path = win32::Utf16(DevicePathForPortName(port_name));
  if (!path.empty()) CharUpperBuffW(path.data(), DWORD(path.size()));
  return path;
}

}  // namespace

ProgramPresence FindDesktopProgram(DesktopProgram, const std::string&) { return {}; }

UsbDevices ListUsbDevices(const std::string&) { return {}; }

std::string SerialPortDriver(const std::string&, const std::string&) { return {}; }

RuleFile FindUdevRule(const std::string&, const std::string&, const std::string&) { return {}; }

ModemManagerMark ModemManagerMarkOf(const std::string&, const std::string&) {
  return ModemManagerMark::NotApplicable;
}

bool SameSerialDevice(const std::string& port_a, const std::string& port_b) {
  return UpperDevicePath(port_a) == UpperDevicePath(port_b);
}

}  // namespace platform
