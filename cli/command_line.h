// The command line's grammar: commands with their options, flags and arguments, and the
// parse of the program's arguments. The parser (CLI11) is kept inside command_line.cpp;
// a command file registers what it takes on a `Command`, with the variables the values
// go into, and reads them in its OnRun callback. `Command` and `Option` are handles: the
// `CommandLine` owns what they name and outlives them. Errors are no exceptions: a parse
// that ends without running a command (help, version, a usage error) says so in its
// `ParseOutcome`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tovrak_cli {

// One option, flag or positional argument of a command.
class Option {
 public:
  explicit Option(CLI::Option* option) : m_option(option) {}
  Option& Required();                          // the parse fails when it is missing
  Option& Hidden();                            // shown in no help
  Option& TypeName(const std::string& name);   // the word the help puts for its value
  Option& OneValueEach();                      // a list given once per value (--port A --port B)
  bool Given() const;                          // whether the parse met it

 private:
  CLI::Option* m_option;
};

// The program itself, a group of commands or a command.
class Command {
 public:
  explicit Command(CLI::App* app) : m_app(app) {}
  // A command below this one; `description` is its help's text.
  Command AddCommand(const std::string& name, const std::string& description);
  // Exactly one command below this one must be given.
  void RequireCommand();
  // `names`: "-v,--verbose"; "--verify,!--no-verify" sets `value` false through the second.
  Option AddFlag(const std::string& names, bool& value, const std::string& help = "");
  // A flag that only counts (Option::Given, GivenAbove).
  Option AddFlag(const std::string& names, const std::string& help);
  // An option ("--port") or, without a leading '-', a positional argument ("IMAGE").
  Option AddOption(const std::string& names, std::string& value, const std::string& help = "");
  Option AddOption(const std::string& names, std::vector<std::string>& values,
                   const std::string& help = "");
  // Runs once this command's own part of the arguments is parsed, before any OnRun.
  void OnParsed(std::function<void()> callback);
  // Runs when this command was given, once the whole line is parsed.
  void OnRun(std::function<void()> callback);
  // Whether the option `name` ("--verbose") was given to a command above this one.
  bool GivenAbove(const std::string& name) const;

 private:
  CLI::App* m_app;
};

// How a parse ended.
struct ParseOutcome {
  bool ran = false;         // the commands' OnRun callbacks ran; the rest is empty
  bool usage_error = false; // otherwise: true for a usage error, false for --help, --version
  std::string out;          // the help or the version text
  std::string err;          // the usage error's text, ending with a newline
};

// The program's command line: the root command with --help, --version and the footer of
// its help, where options begin with '-' on every system.
class CommandLine {
 public:
  CommandLine(const std::string& description, const std::string& version_text,
              const std::string& footer);
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  Command Root();
  // Parses args[1...] and runs the command given; `usage_name` stands for args[0] in the
  // help. A word where a command belongs that is no command is named in err, with the
  // nearest command when one is close.
  ParseOutcome Parse(const std::vector<std::string>& args, const std::string& usage_name);

 private:
  std::unique_ptr<CLI::App> m_app;
};

}  // namespace tovrak_cli
