// tovraktool-cli: the flashing job, the bench procedures and the read-back commands
// from the command line.
#include <CLI/CLI.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console_out.h"
#include "cli/json_view.h"
#include "engine/constants.h"
#include "engine/platform/process.h"
#include "engine/result.h"

using namespace tovrak;

namespace {

constexpr char EXIT_FOOTER[] =
    "Exit status: 0 success, 1 no image, 2 image or output file, 3 port or bridge, "
    "4 page refused or flash not erased, 5 stopped (SIGINT, SIGTERM, SIGHUP, SIGQUIT), 6 verify "
    "mismatch, "
    "7 short read, "
    "8 not every bridge of several ports succeeded, "
    "64 usage error (unknown option, missing or bad argument). See each command's --help.";

// At the end, what a stream still keeps (a terminal that stopped taking output) gets
// this long to go out; then the program ends without it.
constexpr int END_FLUSH_MS = 1000;

// The command as the JSON lines name its run ("flash", "bench dump-pages"), and whether
// --json was asked for, from the words of the command line: a usage error ends the
// parse before the options are stored. A word after "--" is an operand.
struct JsonAsked {
  bool json = false;
  std::string run;
};

JsonAsked JsonAskedIn(int argc, char** argv) {
  JsonAsked asked;
  bool after_command = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word == "--json") asked.json = true;
    if (word.empty() || word.front() == '-' || after_command) continue;
    if (asked.run.empty()) {
      asked.run = word;
      after_command = word != "bench";
    } else if (asked.run == "bench") {
      asked.run += " " + word;
      after_command = true;
    }
  }
  if (asked.run.empty()) asked.run = "tovraktool-cli";
  return asked;
}

int Ended(const JsonAsked& asked, int status) {
  FinishJsonLines(asked.json, asked.run, status);
  FinishOutput(END_FLUSH_MS);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::OpenStandardDescriptors();
  platform::IgnoreBrokenPipe();
  const platform::RunningMark running;  // the installer waits while it lives
  CLI::App app{"tovraktool-cli: program a raw FPGA image (*.rpd) into a kit's configuration "
               "flash through the serial bridge"};
  app.set_version_flag("--version", std::string("tovraktool-cli ") + TOVRAK_VERSION);
  app.footer(EXIT_FOOTER);
  app.require_subcommand(1);
  // Options begin with '-' on every system: a Windows user's "/?" is made "--help" by
  // ProgramArguments, and an image or a port path beginning with '/' is an argument.
  // Set before the commands are added, which take it over.
  app.allow_windows_style_options(false);
  int exit_status = 0;
  JsonAsked asked = JsonAskedIn(argc, argv);
  RegisterFlashCommand(app, exit_status);
  RegisterBenchCommands(app, exit_status);
  RegisterReadbackCommands(app, exit_status);
  RegisterResetCommand(app, exit_status);
  // UTF-8 whatever the system's code page, so that any file name reaches the files.
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (args.empty()) args.emplace_back("tovraktool-cli");  // CLI11 takes its name from the first
  std::vector<const char*> arg_pointers;
  for (const std::string& arg : args) arg_pointers.push_back(arg.c_str());
  try {
    app.parse(int(arg_pointers.size()), arg_pointers.data());
  } catch (const CLI::ParseError& error) {
    // --help and --version come this way too, with status 0. An unknown option, a
    // missing argument or a bad value ends with the status shells and scripts know,
    // instead of CLI11's own statuses of 100 and more.
    // CLI11's texts go out as every other text of the command line does.
    std::ostringstream out, err;
    const int status = app.exit(error, out, err);
    // --help and --version answer; they are no run that ends with a result.
    if (status == 0) asked.json = false;
    WriteWhole(out.str());
    SayOnStderr(err.str());
    return Ended(asked, status == 0 ? 0 : int(RUN_USAGE_ERROR));
  }
  return Ended(asked, exit_status);
}
