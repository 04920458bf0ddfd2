#include "cli/port_reason.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/platform.h"
#include "engine/serial_link.h"

std::string PortFailureReason(const std::string& device_path, int error_number) {
  std::string line = "tovraktool-cli: cannot open " + device_path + ": " +
                     std::strerror(error_number);
  switch (error_number) {
    case EACCES:
    case EPERM:
      line += " (serial devices belong to the 'dialout' group: sudo usermod -aG dialout "
              "\"$USER\", then log in again)";
      break;
    case EBUSY:
    case EWOULDBLOCK:
      line += " (the port is held by another program; close it and try again)";
      break;
    default:
      break;
  }
  return line + "\n";
}

void ReportPortFailureReason(const std::string& port_name) {
  int error_number = 0;
  const HANDLE port = OpenBridgePort(port_name, &error_number);
  if (port != INVALID_HANDLE_VALUE) {
    CloseHandle(port);
    return;
  }
  const std::string line =
      PortFailureReason(platform::DevicePathForPortName(port_name), error_number);
  std::fputs(line.c_str(), stderr);
}
