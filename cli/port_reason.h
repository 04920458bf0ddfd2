// The system's reason why a port cannot be opened, for the command line's stderr.
//
// The log view keeps the job's own texts; this adds the one line an operator at a
// terminal needs to act on (no right to the device, device held by another program),
// the same line the window shows below them.
#pragma once

#include <string>
#include <vector>

// Tries to open the port `port_name` names; when that fails, writes the reason line
// to stderr, and with `json` also as a note event. An open that succeeds is closed
// again at once and nothing is written. When `port_name` is the name the settings give
// for no port at all (no --port and no settings file naming one), a second line says
// what to do: `tovraktool-cli ports` lists the adapters, `--port auto` finds the bridge.
void ReportPortFailureReason(const std::string& port_name, bool json);

// The lines ReportPortFailureReason writes, each ending in "\n"; none when the port
// opens.
std::vector<std::string> PortFailureReasonLines(const std::string& port_name);

// Whether `port_name` is one of the names reading the settings gives when no port is
// remembered (PORT_NO_FILE, PORT_TOO_SHORT, PORT_NOT_COM): no port was chosen.
bool NamesNoPort(const std::string& port_name);
