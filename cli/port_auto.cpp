#include "cli/port_auto.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/console_out.h"
#include "engine/platform/devices.h"
#include "engine/platform/errors.h"
#include "engine/port_search.h"

using namespace tovrak;

std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E) {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    }
  }
  return shown;
}

std::string ProbeText(const ProbeResult& probe, bool with_reply) {
  switch (probe.state) {
    case ProbeState::BridgeAnswers:
      return with_reply ? "bridge answers " + probe.reply : "bridge answers";
    case ProbeState::OtherAnswer:
      return "no bridge (answer " + Printable(probe.reply) + ")";
    case ProbeState::NoAnswer:
      return "no answer";
    case ProbeState::Busy:
      return "busy (held by another program)";
    case ProbeState::NoPermission:
      return "no permission";
    case ProbeState::Missing:
      return "no such device";
    case ProbeState::OpenFailed:
      break;
  }
  return "cannot open: " + platform::ErrorText(probe.error_number);
}

// A /dev/serial/by-id/ link stays the same from one plug-in to the next, and names
// which adapter it is.
std::vector<std::string> UsbAdapterNames() {
  std::vector<std::string> names;
  for (const platform::SerialDeviceInfo& adapter :
       platform::UsbSerialAdapters(platform::ListSerialDevices()))
    names.push_back(adapter.by_id.empty() ? adapter.path : adapter.by_id);
  return names;
}

std::string NoAnswerHint(const std::string& what, const std::string& port) {
  return what + "; a bridge left in flash mode by an interrupted run answers no AT: "
         "tovraktool-cli reset --port " + port + " takes it out\n";
}

namespace {

// A line per adapter tried, with what it gave.
std::string TriedLines(const BridgeSearch& search) {
  std::string lines;
  for (const PortProbe& probe : search.tried)
    lines += "  " + Printable(probe.port) + "  " + ProbeText(probe.result, false) + "\n";
  return lines;
}

}  // namespace

std::optional<std::string> FindBridgeOnUsbAdapters(WireTrace* trace) {
  const std::vector<std::string> candidates = UsbAdapterNames();
  if (candidates.empty()) {
    SayOnStderr("tovraktool-cli: --port auto: no USB serial adapter found\n");
    return std::nullopt;
  }
  const BridgeSearch search = SearchForBridge(candidates, trace);
  if (search.answering.size() == 1) {
    SayOnStderr("tovraktool-cli: --port auto: the bridge answers on " +
                Printable(search.answering[0]) + "\n");
    return search.answering[0];
  }
  const std::string report = search.answering.empty()
                                 ? "tovraktool-cli: --port auto: no bridge answered; tried:\n"
                                 : "tovraktool-cli: --port auto: " +
                                       std::to_string(search.answering.size()) +
                                       " bridges answered, name one with --port; tried:\n";
  SayOnStderr(report + TriedLines(search));
  return std::nullopt;
}

BridgeSearch FindBridgesOnUsbAdapters(const std::vector<std::string>& candidates) {
  const BridgeSearch search = SearchForBridge(candidates);
  std::string report = "tovraktool-cli: --port auto-all: tried:\n" + TriedLines(search);
  if (search.answering.empty()) {
    report += "  no bridge answered\n";
    for (const PortProbe& probe : search.tried) {
      if (probe.result.state == ProbeState::NoAnswer)
        report += "tovraktool-cli: " + NoAnswerHint(Printable(probe.port) + " did not answer",
                                                    Printable(probe.port));
    }
  }
  SayOnStderr(report);
  return search;
}
