// The options of every command that talks to a bridge: --trace FILE (the wire trace,
// engine/trace.h), --json (JSON lines on stdout, cli/json_view.h) and --quiet. The
// command parses them into an OutputOptions and hands that to the run (cli/run.h).
#pragma once

#include <memory>
#include <string>

#include "engine/result.h"

namespace CLI {
class App;
}

class WireTrace;

struct OutputOptions {
  std::string trace;   // empty: no trace
  bool json = false;   // events on stdout, the human texts on stderr
  bool quiet = false;  // no progress, only the final text (AddQuietOption)
};

// Adds --trace and, when `with_json`, --json to `command`, stored in `options`.
void AddOutputOptions(CLI::App& command, OutputOptions& options, bool with_json = true);

// Starts the wire trace the options ask for into `trace`, which owns it from then on
// (the file is closed when it goes); without --trace `trace` stays empty. Returns
// RUN_OK, or RUN_FILE_ERROR when the trace file cannot be created (the reason is then
// on stderr, and no bridge was touched).
tovrak::RunResult ApplyOutputOptions(const OutputOptions& options,
                                     std::unique_ptr<WireTrace>& trace);
