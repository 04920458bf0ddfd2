// One port's row of the several-ports command: where its run stands and how it ended,
// as its log view (cli/port_view.h) keeps them, and that state in words.
#pragma once

#include <string>
#include <vector>

#include "cli/multi_flash.h"

struct PortRun {
  std::string port;
  std::string phase = "starting";  // "erasing", "flashing", "verifying", "reading"
  int pages_done = 0;
  int pages_to_send = 0;
  double seconds_left = 0.0;
  int pages = 0;  // pages written (flash) or checked (verify), as its result counts them
  std::string failure;        // first line of what the failing run appended
  bool failure_open = false;  // the next append may give the failure line
  std::vector<std::string> notes;  // the command line's lines about the run, for the table
  int last_plain_percent = -1;
  std::string state;  // the state the run left the kit in (cli/run_state.h)
  bool started = false;  // it got a run (auto-all gives none to an adapter on which no
                         // bridge answered)
  bool ended = false;
  bool quit_at_once = false;  // a second Ctrl-C ended the command before the run ended
  int status = -1;  // the run's result once it ended
  double seconds = 0.0;
};

// The state of a running port in a few words: "flashing  45.20%  12.3 s left",
// "erasing   8 s", "closing", "done".
std::string StateText(const PortRun& run);

// The outcome of an ended port: "written", "all pages match", "stopped", "quit at once"
// (the command ended by the second Ctrl-C before the run did), the first line of the
// failing run's text, or the result's name.
std::string ResultText(const PortRun& run, const SeveralPortsRequest& request);

// The state an ended port left its kit in, as the port's line on stderr says it after
// "PORT: ": the state its run gave (cli/run_state.h), the flash not touched for a port
// that got no run, or, for a run quit at once, that its bridge may be in flash mode,
// with the reset that takes it out.
std::string PortState(const PortRun& run, const SeveralPortsRequest& request);

// `value` with `decimals` places.
std::string Fixed(double value, int decimals);
