#include "cli/port_reason.h"

#include <cstdio>

#include "engine/platform/errors.h"
#include "engine/platform/serial.h"
#include "engine/serial_link.h"

std::string PortFailureReason(const std::string& device_path, int error_number) {
  std::string line = "tovraktool-cli: cannot open " + device_path + ": " +
                     platform::ErrorText(error_number);
  switch (platform::ClassifyOpenError(error_number)) {
    case platform::OpenFailure::NoPermission:
      line += " (serial devices belong to the 'dialout' group: sudo usermod -aG dialout "
              "\"$USER\", then log in again)";
      break;
    case platform::OpenFailure::Busy:
      line += " (the port is held by another program; close it and try again)";
      break;
    case platform::OpenFailure::Missing:
    case platform::OpenFailure::Other:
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
