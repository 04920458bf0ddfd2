#include "cli/port_auto.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/console_out.h"
#include "engine/bridge_adapters.h"
#include "engine/platform/devices.h"
#include "engine/platform/errors.h"
#include "engine/format.h"
#include "engine/port_search.h"

using namespace tovrak;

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
    // Leaves the switch for the return below it, which also gives the function a result for a
    // value outside the enumeration. It is the one state that needs the system's error number.
    case ProbeState::OpenFailed:
      break;
  }
  return "cannot open: " + platform::ErrorText(probe.error_number);
}

namespace {

// The USB serial devices of the machine, split into the adapters bridge boards carry,
// which are probed, and the other devices (a printer's board, a modem), which are not:
// a break and "AT" are nothing such a device expects.
struct UsbAdapters {
  std::vector<std::string> candidates;
  std::string not_probed;  // a line per other device, for the report
};

// Each adapter by its /dev/serial/by-id/ link where it has one: that name stays the same
// from one plug-in to the next, and names which adapter it is.
UsbAdapters ListUsbAdapters() {
  UsbAdapters adapters;
  const std::vector<platform::SerialDeviceInfo> devices = platform::ListSerialDevices();
  // Never opened: no bridge, and the open may block while the radio looks for its peer.
  for (const platform::SerialDeviceInfo& device : devices) {
    if (device.bluetooth)
      adapters.not_probed += "  " + Printable(device.path) + "  " + TXT_BLUETOOTH_NOT_PROBED + "\n";
  }
  for (const platform::SerialDeviceInfo& device : platform::UsbSerialAdapters(devices)) {
    const std::string name = device.by_id.empty() ? device.path : device.by_id;
    if (FindBridgeAdapter(device.vendor_id, device.product_id) != nullptr) {
      adapters.candidates.push_back(name);
    } else {
      adapters.not_probed += "  " + Printable(name) + "  not probed: usb " +
                             Printable(device.vendor_id) + ":" + Printable(device.product_id) +
                             " is no adapter of a bridge board (name it with --port)\n";
    }
  }
  return adapters;
}

}  // namespace

std::vector<std::string> UsbAdapterNames() { return ListUsbAdapters().candidates; }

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
  const UsbAdapters adapters = ListUsbAdapters();
  // Both lists must be empty for this message. With only unprobed devices the function goes on
  // with no candidates, so that the report can name them and point to --port.
  if (adapters.candidates.empty() && adapters.not_probed.empty()) {
    SayOnStderr("tovraktool-cli: --port auto: no USB serial adapter found\n");
    return std::nullopt;
  }
  const BridgeSearch search = SearchForBridge(adapters.candidates, trace);
  if (search.answering.size() == 1) {
    SayOnStderr("tovraktool-cli: --port auto: the bridge answers on " +
                Printable(search.answering[0]) + "\n");
    // The raw name is returned, not the printable one, because an escaped name would no longer
    // open the device.
    return search.answering[0];
  }
  // Reached with no answer or with two or more. Several bridges are as much a refusal as none,
  // since picking one could write to the wrong board.
  const std::string report = search.answering.empty()
                                 ? "tovraktool-cli: --port auto: no bridge answered; tried:\n"
                                 : "tovraktool-cli: --port auto: " +
                                       std::to_string(search.answering.size()) +
                                       " bridges answered, name one with --port; tried:\n";
  SayOnStderr(report + TriedLines(search) + adapters.not_probed);
  return std::nullopt;
}

BridgeSearch FindBridgesOnUsbAdapters(const std::vector<std::string>& candidates,
                                      WireTrace* trace) {
  const BridgeSearch search = SearchForBridge(candidates, trace);
  // The devices are listed again for the unprobed ones alone; the candidates stay those the caller
  // passed.
  std::string report = "tovraktool-cli: --port auto-all: tried:\n" + TriedLines(search) +
                       ListUsbAdapters().not_probed;
  if (search.answering.empty()) {
    report += "  no bridge answered\n";
    for (const PortProbe& probe : search.tried) {
      // Only a port that opened and stayed silent fits a bridge in flash mode. A busy, forbidden
      // or missing port was not heard at all, so the reset hint would mislead there.
      if (probe.result.state == ProbeState::NoAnswer)
        report += "tovraktool-cli: " + NoAnswerHint(Printable(probe.port) + " did not answer",
                                                    Printable(probe.port));
    }
  }
  SayOnStderr(report);
  return search;
}
