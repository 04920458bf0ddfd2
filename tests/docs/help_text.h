// The programs' --help as the tests of the manual pages and the shell completions read
// it: every command (and subcommand) a program lists, and the options each one takes.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tovrak_docs {

// One command's help: `path` is its words after the program ("" for the top level,
// "bench compare"), `text` its --help.
struct CommandHelp {
  std::string path;
  std::string text;
};

// The --help of the program and of every subcommand below it (CLI11's "Subcommands:"
// lists), depth first. A --help that does not end with status 0 fails the test.
std::vector<CommandHelp> AllHelp(const std::filesystem::path& program);

// The options of one --help: each "-x" and "--name" standing at the start of one of its
// entries ("  -q,--quiet   ..."), without their values.
std::set<std::string> OptionsOf(const std::string& help);

// The commands of one --help's "Subcommands:" list.
std::vector<std::string> SubcommandsOf(const std::string& help);

// The exit statuses a help text names: every number of a sentence that begins with
// "Exit status" (either case) and stands before ' ', ':' or ';' ("0 saved", "64:").
std::set<int> ExitStatusesOf(const std::string& help);

}  // namespace tovrak_docs
