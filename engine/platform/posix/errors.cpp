// errno values as an operator reads them.
#include <cerrno>
#include <cstring>

#include "engine/platform/devices.h"
#include "engine/platform/errors.h"

namespace platform {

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

}  // namespace platform
