// What the several-ports command writes once every run has ended: the table of the
// ports (port, result, pages, seconds), with the system's reasons of the runs that
// failed below it, and under --json one "port_result" event per port and the
// command's "result".
#pragma once

#include <string>
#include <vector>

#include "cli/multi_flash.h"
#include "cli/port_run.h"

// The table, starting with an empty line; every line ends in "\n".
std::string PortTable(const std::vector<PortRun>& runs, const SeveralPortsRequest& request);

// The JSON lines of the end, one per port:
//   {"event":"port_result","port":P,"status":N,"text":T,"pages":N,"seconds":X}
// with X in seconds, two decimals.
std::string PortResultEvents(const std::vector<PortRun>& runs, const SeveralPortsRequest& request);

// The command's last line: {"event":"result","run":"flash"|"verify","status":N,
// "result":"ok"|"aborted"|"failed"}, `status` being the command's exit status.
std::string CommandResultEvent(const SeveralPortsRequest& request, int status);
