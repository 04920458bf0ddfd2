// The state a run left the kit in, in a line a person can act on: the last line every
// command that talks to a bridge writes on stderr ("tovraktool-cli: " and the state;
// with several ports "PORT: " and the state of each), and the `state` field of its
// JSON result line. Made from the run's RunResult and RunOutcome alone.
#pragma once

#include <string>

#include "engine/result.h"
#include "engine/run_request.h"

// The words on a flash the run did not touch, for every way out before the erase frame.
namespace tovrak {
inline constexpr char STATE_NOT_TOUCHED[] = "the flash was not touched";
}  // namespace tovrak

// The state after a run of `request.kind` on `port_name` that ended with `result`;
// `image_path` is the image a flashing or a verify run was given.
std::string RunStateText(const RunRequest& request, tovrak::RunResult result,
                         const RunOutcome& outcome, const std::string& port_name,
                         const std::string& image_path);

// The state of a command of `kind` that ended before its run started: no bridge found
// by --port auto, a trace file refused, the image refused before several runs.
std::string StateBeforeRun(RunKind kind);

// The state of a run that was quit at once (a second Ctrl-C) on `port_name`, while it
// may have been anywhere between the erase and the closing frame.
std::string StateQuitAtOnce(RunKind kind, const std::string& port_name);

