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

// The check of `flash --verify`: a second flash-mode session after the flashing
// job that reads back and compares `sent` (the pages the job sent) with the flash;
// its texts name `image_path`, its bytes go into `trace` when given. Returns the exit
// status of `verify` (0 all match, 6 mismatch, 3 port or bridge, 2 image).
tovrak::RunResult VerifyAfterFlash(const std::string& port_name, const std::string& image_path,
                                   std::vector<std::uint8_t> sent, const OutputOptions& output,
                                   WireTrace* trace);
