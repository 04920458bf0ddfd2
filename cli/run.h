// Running an engine procedure from the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "cli/output_options.h"
#include "engine/result.h"
#include "engine/run_context.h"
#include "engine/run_request.h"

// The line a run says when it takes a stop (on stderr, and a note under --json).
namespace tovrak {
inline constexpr char RUN_STOP_NOTE[] =
    "tovraktool-cli: stopping; the bridge is taken out of flash mode first "
    "(press Ctrl-C again to quit at once)\n";
}  // namespace tovrak

// The port a subcommand uses: --port when given, else the remembered port from the
// settings file (ReadPortSetting); "--port auto" searches the USB serial adapters for
// the bridge (FindBridgeOnUsbAdapters). nullopt when
// the search found no single bridge (it has said why on stderr): the command then ends
// with RUN_PORT_ERROR without starting its run. The search's probes go into `trace`
// when given.
std::optional<std::string> ResolvePortName(const std::optional<std::string>& port_option,
                                           WireTrace* trace = nullptr);

// Adds the --port option of a subcommand, stored in `value`, and --quiet (no progress),
// stored in `quiet`.
tovrak_cli::Option AddPortOption(tovrak_cli::Command command, std::string& value, bool& quiet);

// Adds --quiet alone (for a command whose --port is its own), stored in `quiet`.
void AddQuietOption(tovrak_cli::Command command, bool& quiet);

// Adds --any-image (write or check an image that does not look like raw programming
// data), stored in `any_image`.
void AddAnyImageFlag(tovrak_cli::Command command, bool& any_image);

// The value of an option when it was given.
std::optional<std::string> OptionValue(const tovrak_cli::Option& option, const std::string& value);

// Runs the procedure of `request.kind` (ProcedureFor) on a worker thread with the
// command line as its front end, which hands it `request` and `context` (the image and
// the port; its stop is the command line's own), as the window's BEGIN does, the log
// view starting as `initial_log`. While it runs SIGINT/SIGTERM ask it to stop (a second
// SIGINT ends the program at once).
// Output: live on a terminal stdout (never with output.verbose, whose lines take
// stderr); otherwise the log view's final text on stdout
// once, at the end, ending in a line end, with live progress on stderr when that is a
// terminal and as plain lines (PlainProgress) when it is not; output.quiet leaves out
// all progress; with output.json the events go to stdout and the texts to stderr.
// A run that did not succeed also has the texts it appended (its failure report) on
// stderr, unless they went there already (--json) or stood on a terminal.
// Returns the procedure's result, which is the exit status; what the run left and the
// state it left the kit in (cli/run_state.h, also the `state` of the JSON result) are
// copied to *end when given.
// A text of the run that ends in `held_back` is shown and kept without that ending
// (for a line that must come after a later step); empty: nothing is held back.
struct RunEnd {
  RunOutcome outcome;
  std::string state;
};
tovrak::RunResult RunOnWorker(const RunRequest& request, RunContext context,
                              std::string_view initial_log,
                              const OutputOptions& output, std::string_view held_back = {},
                              RunEnd* end = nullptr);

// RunOnWorker, then, when the port or the bridge failed, the system's reason why the
// port `context.port_name` does not open on stderr (and what to do when no port was chosen),
// and when the run's entry into flash mode found no bridge, the hint at `tovraktool-cli
// reset`; when the image was not recognised, the hint at --any-image; after a page the
// bridge refused or did not acknowledge at the default pace, the hint at strict timing.
// Its last line on stderr is the state line (StateLine).
tovrak::RunResult RunExplained(const RunRequest& request, const RunContext& context,
                               std::string_view initial_log, const OutputOptions& output,
                               std::string_view held_back = {}, RunOutcome* outcome = nullptr);

// The end of a command of `kind` that stopped before its run (no bridge found, a trace
// refused): the state line on stderr and, with --json, the result line with its state.
// Returns `status`.
tovrak::RunResult EndedBeforeRun(RunKind kind, tovrak::RunResult status,
                                 const OutputOptions& output);

// `state` as the line on stderr: "tovraktool-cli: " + state + "\n".
std::string StateLine(std::string_view state);
