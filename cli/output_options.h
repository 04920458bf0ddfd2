// The options of every command that talks to a bridge: --trace FILE (the wire trace,
// engine/trace.h) and --json (JSON lines on stdout, cli/json_view.h).
#pragma once

#include <string>

namespace CLI {
class App;
}

struct OutputOptions {
  std::string trace;  // empty: no trace
  bool json = false;
};

// Adds --trace and, when `with_json`, --json to `command`, stored in `options`.
void AddOutputOptions(CLI::App& command, OutputOptions& options, bool with_json = true);

// Starts what the options ask for. Returns 0, or the exit status 2 when the trace file
// cannot be created (the reason is then on stderr, and no bridge was touched).
int ApplyOutputOptions(const OutputOptions& options);
