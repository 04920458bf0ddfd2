// tovraktool-cli: the flashing job, the bench procedures and the read-back commands
// from the command line.
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/console_out.h"
#include "cli/json_view.h"
#include "cli/output_options.h"
#include "engine/constants.h"
#include "engine/platform/help_words.h"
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
    "64 usage error (unknown command or option, missing or bad argument). See each command's --help.";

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
  tovrak_cli::CommandLine command_line_grammar{
      "tovraktool-cli: program a raw FPGA image (*.rpd) into a kit's configuration "
      "flash through the serial bridge",
      std::string("tovraktool-cli ") + TOVRAK_VERSION, EXIT_FOOTER};
  tovrak_cli::Command app = command_line_grammar.Root();
  // -v before the command: the commands take it as their own (AddOutputOptions).
  AddVerboseFlag(app);
  int exit_status = 0;
  JsonAsked asked = JsonAskedIn(argc, argv);
  // UTF-8 whatever the system's code page, so that any file name reaches the files.
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  // The parser takes the program's name from the first.
  if (args.empty()) args.emplace_back("tovraktool-cli");
  const std::string command_line = CommandLineText(args);
  RegisterFlashCommand(app, exit_status, command_line);
  RegisterBenchCommands(app, exit_status, command_line);
  RegisterReadbackCommands(app, exit_status, command_line);
  RegisterResetCommand(app, exit_status, command_line);
  RegisterDoctorCommand(app, exit_status, command_line);
  // The usage lines of the help name the program as the system's users know it.
  const tovrak_cli::ParseOutcome parsed =
      command_line_grammar.Parse(args, platform::UsageProgramName(args.front()));
  if (!parsed.ran) {
    // --help and --version come this way too, with status 0. An unknown option, a
    // missing argument or a bad value ends with the status shells and scripts know.
    // --help and --version answer; they are no run that ends with a result.
    if (!parsed.usage_error) asked.json = false;
    // The help is written in the words of POSIX; the platform gives its own.
    WriteWhole(platform::HelpInSystemWords(parsed.out));
    SayOnStderr(parsed.err);
    return Ended(asked, parsed.usage_error ? int(RUN_USAGE_ERROR) : 0);
  }
  return Ended(asked, exit_status);
}
