// The subcommands of tovraktool-cli. Each group registers itself on the app; the
// callback of a subcommand stores the program's exit status into `exit_status`.
// `command_line` is the program's arguments as one line (CommandLineText), which a
// wire trace's header names.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/output_options.h"
#include "engine/result.h"

class WireTrace;

// flash_cmd.cpp
void RegisterFlashCommand(tovrak_cli::Command app, int& exit_status,
                          const std::string& command_line);
// bench_cmd.cpp
void RegisterBenchCommands(tovrak_cli::Command app, int& exit_status,
                           const std::string& command_line);
// readback_cmd.cpp: verify, read, ports
void RegisterReadbackCommands(tovrak_cli::Command app, int& exit_status,
                              const std::string& command_line);
// reset_cmd.cpp
void RegisterResetCommand(tovrak_cli::Command app, int& exit_status,
                          const std::string& command_line);
// doctor_cmd.cpp
void RegisterDoctorCommand(tovrak_cli::Command app, int& exit_status,
                           const std::string& command_line);
