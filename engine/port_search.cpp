#include "engine/port_search.h"

// One port at a time: two probes at once would put two breaks on the line of an adapter
// listed twice (a by-id link and its device), and the bridge answers one opener only.
BridgeSearch SearchForBridge(const std::vector<std::string>& candidates, WireTrace* trace) {
  BridgeSearch search;
  for (const std::string& port : candidates) {
    PortProbe probe{port, ProbeBridgePort(port, trace)};
    if (probe.result.state == ProbeState::BridgeAnswers) search.answering.push_back(port);
    search.tried.push_back(std::move(probe));
  }
  return search;
}
