// tovraktool-cli: the flashing job, the bench procedures and the read-back commands
// from the command line.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// The edit distance of `a` and `b`: insertions, deletions and substitutions.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A mistyped command is at most this many edits from the one meant, and fewer edits
// than it has letters ("x" suggests nothing).
constexpr std::size_t SUGGESTION_DISTANCE_MAX = 2;

// The command of `commands` nearest to `word`, when one is near enough to be meant.
std::optional<std::string> NearestCommand(const std::string& word,
                                          const std::vector<std::string>& commands) {
  std::optional<std::string> nearest;
  std::size_t best = SUGGESTION_DISTANCE_MAX + 1;
  for (const std::string& command : commands) {
    const std::size_t distance = EditDistance(word, command);
    if (distance < best && distance < word.size()) {
      best = distance;
      nearest = command;
    }
  }
  return nearest;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  return names;
}

// After a parse that failed: the line that names a word where a command belongs
// (`tovraktool-cli flsh`, `tovraktool-cli bench dump`) that is no command, with the
// nearest command when one is close; nullopt when the command words are all known.
// Only flags (-v, --help) may stand before a command: after anything else the word
// may be an option's value, and CLI11's own text stands.
std::optional<std::string> UnknownCommandText(const CLI::App& app,
                                              const std::vector<std::string>& args) {
  const CLI::App* group = &app;
  std::string path;  // "bench " in front of a procedure
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") return std::nullopt;
    if (word.starts_with("-")) {
      const std::string name = word.substr(0, word.find('='));
      const CLI::Option* option = group->get_option_no_throw(name);
      if (option == nullptr || option->get_items_expected_max() != 0) return std::nullopt;
      continue;
    }
    const CLI::App* command = nullptr;
    for (const CLI::App* known : group->get_subcommands({}))
      if (known->get_name() == word) command = known;
    if (command == nullptr) {
      const std::vector<std::string> names = CommandNames(*group);
      std::string text = "tovraktool-cli: unknown command '" + path + word + "'";
      if (const std::optional<std::string> nearest = NearestCommand(word, names)) {
        text += "; did you mean '" + path + *nearest + "'?";
      } else {
        std::string listed;
        for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
        text += "; the commands are " + listed;
      }
      return text + "\nRun with --help for more information.\n";
    }
    if (command->get_subcommands({}).empty()) return std::nullopt;
    group = command;
    path += word + " ";
  }
  return std::nullopt;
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
  // -v before the command: the commands take it as their own (AddOutputOptions).
  AddVerboseFlag(app);
  int exit_status = 0;
  JsonAsked asked = JsonAskedIn(argc, argv);
  // UTF-8 whatever the system's code page, so that any file name reaches the files.
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (args.empty()) args.emplace_back("tovraktool-cli");  // CLI11 takes its name from the first
  const std::string command_line = CommandLineText(args);
  RegisterFlashCommand(app, exit_status, command_line);
  RegisterBenchCommands(app, exit_status, command_line);
  RegisterReadbackCommands(app, exit_status, command_line);
  RegisterResetCommand(app, exit_status, command_line);
  RegisterDoctorCommand(app, exit_status, command_line);
  // The usage lines of the help name the program as the system's users know it.
  const std::string usage_name = platform::UsageProgramName(args.front());
  std::vector<const char*> arg_pointers{usage_name.c_str()};
  for (std::size_t i = 1; i < args.size(); ++i) arg_pointers.push_back(args[i].c_str());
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
    // The help is written in the words of POSIX; the platform gives its own.
    WriteWhole(platform::HelpInSystemWords(out.str()));
    const std::optional<std::string> unknown =
        status == 0 ? std::nullopt : UnknownCommandText(app, args);
    SayOnStderr(unknown ? *unknown : err.str());
    return Ended(asked, status == 0 ? 0 : int(RUN_USAGE_ERROR));
  }
  return Ended(asked, exit_status);
}
