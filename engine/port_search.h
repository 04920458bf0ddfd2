// Finding the bridge among candidate serial ports, for `--port auto`.
#pragma once

#include <string>
#include <vector>

#include "engine/readback.h"

namespace tovrak {

// The port name that asks for the search instead of naming a port.
inline constexpr char PORT_AUTO[] = "auto";

}  // namespace tovrak

struct PortProbe {
  std::string port;
  ProbeResult result;
};

struct BridgeSearch {
  std::vector<PortProbe> tried;        // every candidate, in the order given, with its probe
  std::vector<std::string> answering;  // the candidates on which a bridge answered
};

// Probes each of `candidates` in turn with ProbeBridgePort: a port that another program
// holds is found busy and never opened; every port that opens gets a break and one
// "AT\r\n", and is closed again before the next. About 200 ms per port that opens.
// Writes nothing to the log view; the probes' bytes go into `trace` when given.
BridgeSearch SearchForBridge(const std::vector<std::string>& candidates,
                             WireTrace* trace = nullptr);
