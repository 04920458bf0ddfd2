#include "cli/port_reason.h"

#include <cstdio>

#include "engine/serial_link.h"

void ReportPortFailureReason(const std::string& port_name) {
  const std::string reason = PortOpenFailureReason(port_name);
  if (reason.empty()) return;
  std::fputs(("tovraktool-cli: " + reason + "\n").c_str(), stderr);
}
