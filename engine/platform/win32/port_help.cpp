// What helps an operator on Windows whose COM port does not exist. Most often the port
// is missing because the adapter's driver is not installed (Windows then shows the
// adapter under "Other devices", without a COM number) or because the cable is one for
// charging only, which carries no data lines and so shows no device at all. The ports
// present now tell which number to type instead.
#include <string>
#include <vector>

#include "engine/platform/devices.h"

namespace platform {
namespace {

constexpr char PRESENT_INTRO[] = "ports present now: ";
constexpr char NONE_PRESENT[] = "no COM port is present now";
constexpr char WHAT_HELPS[] =
    "; a USB serial adapter gets its COM port once its driver (CH340, CP210x or FTDI) is "
    "installed: see Device Manager, Ports (COM & LPT) and Other devices; and its cable must "
    "carry data, not only power";

}  // namespace

std::string MissingPortHint() {
  std::string present;
  for (const SerialDeviceInfo& device : ListSerialDevices()) {
    present += present.empty() ? PRESENT_INTRO : ", ";
    present += device.path;
    if (!device.display_name.empty()) present += " (" + device.display_name + ")";
  }
  return (present.empty() ? std::string(NONE_PRESENT) : present) + WHAT_HELPS;
}

// COMn is the port's own name here: there is nothing to add to it.
std::string ComNameDevice(const std::string&) { return {}; }

std::string PortNameHint(const std::string&) { return {}; }

}  // namespace platform
