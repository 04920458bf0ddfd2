// errno values as an operator reads them, and what a COMn name stands for here.
#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine/platform/devices.h"
#include "engine/platform/errors.h"
#include "engine/platform/serial.h"

namespace platform {
namespace {

constexpr char COM_NAME_PREFIX[] = "COM";
constexpr char COM_DEVICE_PREFIX[] = "/dev/ttyS";
constexpr char COM_NAME_NAMES[] = " names ";
constexpr char COM_NAME_IS_NOT_ADAPTER[] =
    ", a serial port on the board, not a USB adapter: an adapter has a name of its own, such "
    "as /dev/ttyUSB0 or /dev/ttyACM0, and tovraktool-cli ports lists them";

}  // namespace

const int OPEN_ABANDONED = ECANCELED;

OpenFailure ClassifyOpenError(int error_number) {
  switch (error_number) {
    case EBUSY:
    case EWOULDBLOCK:  // flock() of a port that another opener holds
      return OpenFailure::Busy;
    case EACCES:
    case EPERM:
      return OpenFailure::NoPermission;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return OpenFailure::Missing;
    default:
      return OpenFailure::Other;
  }
}

int LastErrorCode() { return errno; }

std::string ErrorText(int error_number) { return std::strerror(error_number); }

std::string NoPermissionHint() {
  return "the tovraktool package's udev rule /lib/udev/rules.d/60-tovraktool.rules gives the "
         "person at the desk the CH340, CP210x and FTDI adapters of bridge boards (plug the "
         "adapter in again after installing it); for another adapter, or over ssh, join the "
         "'dialout' group: sudo usermod -aG dialout \"$USER\", then log in again";
}

// A device path that does not exist names nothing else to look at: the system's reason
// ("No such file or directory") says it all.
std::string MissingPortHint() { return {}; }

std::string ComNameDevice(const std::string& port_name) {
  const std::string_view prefix = COM_NAME_PREFIX;
  if (port_name.size() <= prefix.size()) return {};
  for (std::size_t i = 0; i < prefix.size(); ++i)  // COM in either case
    if (port_name[i] != prefix[i] && port_name[i] != prefix[i] - 'A' + 'a') return {};
  // COM0, COMx and the like name no ttyS: they open as /dev/<name>.
  std::string device = DevicePathForPortName(port_name);
  return device.starts_with(COM_DEVICE_PREFIX) ? device : std::string();
}

std::string PortNameHint(const std::string& port_name) {
  const std::string device = ComNameDevice(port_name);
  if (device.empty()) return {};
  return port_name + COM_NAME_NAMES + device + COM_NAME_IS_NOT_ADAPTER;
}

}  // namespace platform
