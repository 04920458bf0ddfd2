#include "cli/port_reason.h"

#include "cli/console_out.h"
#include "cli/json_view.h"
#include "engine/serial_link.h"

void ReportPortFailureReason(const std::string& port_name, bool json) {
  const std::string reason = PortOpenFailureReason(port_name);
  if (reason.empty()) return;
  const std::string line = "tovraktool-cli: " + reason + "\n";
  SayOnStderr(line);
  if (json) EmitJsonNote(line);
}
