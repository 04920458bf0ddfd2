// One port's run of the several-ports command as the parent sees it: the events of its
// child (cli/json_view.h) folded into a state, and that state in words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/json_read.h"
#include "cli/multi_flash.h"

struct PortRun {
  std::string port;
  std::string pending;  // output not yet ended by a line end
  std::string run;      // the run of the latest event ("flash", "verify")
  std::string phase = "starting";
  int pages_done = 0;
  int pages_to_send = 0;
  double seconds_left = 0.0;
  int flash_pages = 0;    // pages written by the flashing run
  int checked_pages = 0;  // pages checked by the verify run
  bool flash_ok = false;
  std::string failure;        // first line of what the failing run appended
  bool failure_open = false;  // the next append may give the failure line
  std::vector<std::string> notes;
  int last_plain_percent = -1;
  std::string state;  // the state the run left the kit in (its result's "state")
  bool started = false;  // a child was started for it (auto-all starts none on an adapter
                         // on which no bridge answered)
  bool ended = false;
  bool quit_at_once = false;  // a second Ctrl-C was passed on before the run ended
  int status = -1;  // the child's exit status once it ended
  double seconds = 0.0;
};

// The whole lines of the child's output `bytes` (without their "\n"); a line's start
// without its end is kept in run.pending for the next call.
std::vector<std::string> TakeLines(PortRun& run, std::string_view bytes);

// Takes one event of the child into `run`. Returns the plain line it makes due (the
// phase's name when a phase begins, the state at every 5 % step of a page loop, the
// run's note that it is stopping), without a line end; "" when none. Other notes are
// kept in run.notes, for the table's end.
std::string FoldEvent(PortRun& run, const JsonEvent& event);

// The state of a running port in a few words: "flashing  45.20%  12.3 s left",
// "erasing   8 s", "closing", "done".
std::string StateText(const PortRun& run);

// The outcome of an ended port: "written", "all pages match", "stopped", "quit at once"
// (ended by the second Ctrl-C before its result), the first line of the failing run's
// text, "ended by signal N", or the result's name.
std::string ResultText(const PortRun& run, const SeveralPortsRequest& request);

// The state an ended port left its kit in, as the port's line on stderr says it
// after "PORT: ": the state its run gave (cli/run_state.h), the flash not touched for a
// port that got no run, or, for a run that ended without its result (quit at once, or
// killed), that its bridge may be in flash mode, with the reset that takes it out.
std::string PortState(const PortRun& run, const SeveralPortsRequest& request);

// The pages written (flash) or checked (verify) by the port's run.
int PagesShown(const PortRun& run, const SeveralPortsRequest& request);

// `value` with `decimals` places.
std::string Fixed(double value, int decimals);
