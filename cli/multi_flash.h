// `flash` and `verify` on several ports at once: one run per port, each on a thread of
// its own in this process, the image checked once before any bridge is touched, a line
// per port while they run and a table at the end.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

// The port name that asks for every bridge on the USB serial adapters.
namespace tovrak {
inline constexpr char PORT_AUTO_ALL[] = "auto-all";
}  // namespace tovrak

// Whether `ports` (the --port values) ask for the several-ports command: more than one
// port, or auto-all.
bool IsSeveralPorts(const std::vector<std::string>& ports);

struct SeveralPortsRequest {
  enum class Command { Flash, Verify };
  Command command = Command::Flash;
  std::vector<std::string> ports;  // two or more, each as --port takes it; or {auto-all}
  std::string image;
  bool verify = true;          // flash without --no-verify
  bool strict_timing = false;  // flash --strict-timing
  bool any_image = false;      // --any-image: also an image that is not recognised
  std::string trace;           // --trace: each port gets FILE.1, FILE.2, ... in port order
  bool verbose = false;        // -v: each run's exchanges on stderr, each line after its port
  bool json = false;           // --json: the runs' events on stdout, each with "port" first
  bool quiet = false;          // --quiet: no lines per port, the table only
  std::string command_line;    // the program's arguments, for the header of each trace
};

// Adds --port to `command`, which may then be given more than once, and --quiet,
// stored in `quiet`.
tovrak_cli::Option AddPortsOption(tovrak_cli::Command command, std::vector<std::string>& ports,
                                  bool& quiet);

// Runs the request. Returns the image check's status (1, 2) when the image is refused,
// 64 (RUN_USAGE_ERROR) when a port is given twice or auto-all beside another port, 2
// when a trace file cannot be made, 3 when auto-all found
// no bridge (nothing started then), 0 when every run succeeded, RUN_ABORTED when a stop
// was asked for, else RUN_SOME_PORTS_FAILED (with auto-all also when an adapter tried
// had no bridge: it gets a row of its own and no run). The image and the trace files
// are checked before any port is probed or opened. A second Ctrl-C ends the program
// at once with RUN_ABORTED, after the table and the state lines (EndProgramAtOnce,
// cli/console_out.h): this function then does not return.
int RunOnSeveralPorts(const SeveralPortsRequest& request);
