#include "cli/port_auto.h"

#include <cstdio>
#include <string>
#include <vector>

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

std::optional<std::string> FindBridgeOnUsbAdapters(WireTrace* trace) {
  // An adapter by its /dev/serial/by-id/ link where it has one: that name stays the
  // same from one plug-in to the next, and names which adapter it is.
  std::vector<std::string> candidates;
  for (const platform::SerialDeviceInfo& adapter :
       platform::UsbSerialAdapters(platform::ListSerialDevices()))
    candidates.push_back(adapter.by_id.empty() ? adapter.path : adapter.by_id);
  if (candidates.empty()) {
    std::fputs("tovraktool-cli: --port auto: no USB serial adapter found\n", stderr);
    return std::nullopt;
  }
  const BridgeSearch search = SearchForBridge(candidates, trace);
  if (search.answering.size() == 1) {
    const std::string line =
        "tovraktool-cli: --port auto: the bridge answers on " + Printable(search.answering[0]) + "\n";
    std::fputs(line.c_str(), stderr);
    return search.answering[0];
  }
  std::string report = search.answering.empty()
                           ? "tovraktool-cli: --port auto: no bridge answered; tried:\n"
                           : "tovraktool-cli: --port auto: " +
                                 std::to_string(search.answering.size()) +
                                 " bridges answered, name one with --port; tried:\n";
  for (const PortProbe& probe : search.tried)
    report += "  " + Printable(probe.port) + "  " + ProbeText(probe.result, false) + "\n";
  std::fputs(report.c_str(), stderr);
  return std::nullopt;
}
