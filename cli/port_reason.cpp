/*
 * Turns a port that will not open into lines for the user. The lines are built first, none at all
 * when the trial open yields no reason, and the reporting function then passes each one through a
 * single helper, so stderr and the JSON note carry the same text.
 */
#include "cli/port_reason.h"

#include <string>
#include <vector>

#include "cli/console_out.h"
#include "cli/json_view.h"
#include "engine/serial_link.h"
#include "settings/tovraktoolSettings.h"

using namespace tovrak;

namespace {

constexpr char NO_PORT_HINT[] =
    "tovraktool-cli: no port was chosen (no --port, and no tovraktool.ini names one): "
    "tovraktool-cli ports lists the serial adapters, --port NAME takes one, --port auto "
    "finds the bridge\n";

void Say(const std::string& line, bool json) {
  SayOnStderr(line);
  if (json) EmitJsonNote(line);
}

}  // namespace

bool NamesNoPort(const std::string& port_name) {
  return port_name == PORT_NO_FILE || port_name == PORT_TOO_SHORT || port_name == PORT_NOT_COM;
}

std::vector<std::string> PortFailureReasonLines(const std::string& port_name) {
  const std::string reason = PortOpenFailureReason(port_name);
  if (reason.empty()) return {};
  std::vector<std::string> lines{"tovraktool-cli: " + reason + "\n"};
  // The hint comes second, after the reason it explains.
  if (NamesNoPort(port_name)) lines.emplace_back(NO_PORT_HINT);
  return lines;
}

void ReportPortFailureReason(const std::string& port_name, bool json) {
  for (const std::string& line : PortFailureReasonLines(port_name)) Say(line, json);
}
