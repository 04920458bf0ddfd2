// The options of every command that talks to a bridge: --trace FILE (the wire trace,
// engine/trace.h), -v/--verbose (the same exchanges as short lines on stderr), --json
// (JSON lines on stdout, cli/json_view.h) and --quiet. The command parses them into an
// OutputOptions and hands that to the run (cli/run.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "engine/result.h"

class WireTrace;

struct OutputOptions {
  std::string trace;   // empty: no trace
  bool json = false;   // events on stdout, the human texts on stderr
  bool quiet = false;  // no progress, only the final text (AddQuietOption)
  // -v/--verbose, given after the command or before it (on the program or the bench
  // group: AddVerboseFlag): every write, read and note of the link as a short line on
  // stderr (WireTrace::OnReadableLine); progress is then never redrawn in place.
  bool verbose = false;
  std::string command_line;  // the program's arguments, for the trace's header
};

// The program's arguments (args[0] its name) as one line: an argument that holds a
// blank, a TAB or a quote, or is empty, in double quotes; a quote in it as \", a control
// character as \n, \r, \t or \xNN. A backslash stays as it is (a Windows path).
std::string CommandLineText(const std::vector<std::string>& args);

// Adds -v/--verbose to `command` (the program itself or a group of commands): the
// commands under it take it as their own.
void AddVerboseFlag(tovrak_cli::Command command);

// Adds --trace, -v/--verbose (described by `verbose_help` when given) and, when
// `with_json`, --json to `command`, stored in `options`; `command_line`
// (CommandLineText) goes into the header of a trace.
void AddOutputOptions(tovrak_cli::Command command, OutputOptions& options,
                      const std::string& command_line, bool with_json = true,
                      const char* verbose_help = nullptr);

// Starts the wire trace the options ask for into `trace`, which owns it from then on
// (the file is closed when it goes): the file of --trace, whose header names `port`
// (the port as asked for), and the lines of --verbose; without either `trace` stays
// empty. Returns RUN_OK, or RUN_FILE_ERROR when the trace file cannot be created (the
// reason is then on stderr, and no bridge was touched).
tovrak::RunResult ApplyOutputOptions(const OutputOptions& options,
                                     std::unique_ptr<WireTrace>& trace,
                                     const std::string& port = {});

// The port a command was asked for, as a trace's header names it: `port_option` (--port)
// when given, "auto (...)" for the search, else the port remembered in tovraktool.ini.
std::string PortAsked(const std::optional<std::string>& port_option);
