// The subcommands of tovraktool-cli. Each group registers itself on the app; the
// callback of a subcommand stores the program's exit status into `exit_status`.
#pragma once

#include <string>
#include <vector>

#include "cli/output_options.h"
#include "engine/result.h"

namespace CLI {
class App;
}

class WireTrace;

void RegisterFlashCommand(CLI::App& app, int& exit_status);      // flash_cmd.cpp
void RegisterBenchCommands(CLI::App& app, int& exit_status);     // bench_cmd.cpp
void RegisterReadbackCommands(CLI::App& app, int& exit_status);  // readback_cmd.cpp: verify, read, ports
void RegisterResetCommand(CLI::App& app, int& exit_status);      // reset_cmd.cpp
