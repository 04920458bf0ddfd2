// The system's reason why a port cannot be opened, for the command line's stderr.
//
// The log view keeps the job's own texts; this adds the one line an operator at a
// terminal needs to act on (no right to the device, device held by another program),
// the same line the window shows below them.
#pragma once

#include <string>

// Tries to open the port `port_name` names; when that fails, writes the reason line
// to stderr, and with `json` also as a note event. An open that succeeds is closed
// again at once and nothing is written.
void ReportPortFailureReason(const std::string& port_name, bool json);
