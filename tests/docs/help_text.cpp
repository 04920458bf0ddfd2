/*
 * Runs a program with --help, follows the subcommands its output lists, and picks option names,
 * subcommand names and exit statuses out of the texts with regular expressions. The walk feeds on
 * its own results: each text yields the names to ask for next, so a change in how a subcommand
 * list is parsed also changes which commands are visited. The parsers work on text alone and keep
 * nothing between calls but their compiled expressions.
 */
#include "tests/docs/help_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/support.h"

namespace tovrak_docs {

namespace {

// Empty lines are kept, because the parsers below use them as boundaries; a final line end adds no
// extra entry, so "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Records a command before going into its subcommands, and stops where a help text lists none. A
// bad exit status is only an EXPECT, so the text is still recorded and the walk goes on.
void Collect(const std::filesystem::path& program, const std::vector<std::string>& words,
             std::vector<CommandHelp>& helps) {
  std::vector<std::string> args = words;
  args.push_back("--help");
  const auto run = tovrak_test::RunProgram(program, args);
  std::string path;
  for (const std::string& word : words) path += (path.empty() ? "" : " ") + word;
  EXPECT_EQ(run.exit_status, 0) << program << " " << path << " --help: " << run.err;
  helps.push_back({path, run.out});
  for (const std::string& sub : SubcommandsOf(run.out)) {
    std::vector<std::string> deeper = words;
    deeper.push_back(sub);
    Collect(program, deeper, helps);
  }
}

}  // namespace

std::vector<CommandHelp> AllHelp(const std::filesystem::path& program) {
  std::vector<CommandHelp> helps;
  Collect(program, {}, helps);
  return helps;
}

std::set<std::string> OptionsOf(const std::string& help) {
  // "  -q,--quiet", "  --port NAME ...", "  --silent[=PHASE]": the names up to the first
  // space; short and long names may stand together, separated by a comma.
  static const std::regex entry(R"(^ {2,4}(-[^ ]*))");
  // The match ends at the first character outside a name: "-q,--quiet" gives both names, and
  // "--silent[=PHASE]" gives "--silent".
  static const std::regex name(R"(--?[A-Za-z0-9][-A-Za-z0-9]*)");
  std::set<std::string> options;
  for (const std::string& line : Lines(help)) {
    std::smatch match;
    if (!std::regex_search(line, match, entry)) continue;
    const std::string names = match[1];
    for (auto it = std::sregex_iterator(names.begin(), names.end(), name);
         it != std::sregex_iterator(); ++it)
      options.insert(it->str());
  }
  return options;
}

std::vector<std::string> SubcommandsOf(const std::string& help) {
  std::vector<std::string> commands;
  bool in_list = false;
  // Exactly two spaces must precede the name, so a description wrapped onto a deeper-indented line
  // is not taken for a command.
  static const std::regex entry(R"(^  ([a-z][-a-z0-9]*)( |$))");
  for (const std::string& line : Lines(help)) {
    if (line == "Subcommands:") {
      in_list = true;
    } else if (line.empty()) {
      // An empty line closes the list; entries of the same shape in a later section are then
      // ignored.
      in_list = false;
    } else if (std::smatch match; in_list && std::regex_search(line, match, entry)) {
      commands.push_back(match[1]);
    }
  }
  return commands;
}

std::set<int> ExitStatusesOf(const std::string& help) {
  // A sentence ends at ". " or with its paragraph: lines run on into the next unless
  // that one is empty, indented (an entry of a list) or the usage line.
  static const std::regex sentence(R"([Ee]xit status:?((?:[^.]|\.[^ ])*))");
  // The character after the number is only looked at, not consumed, so one space can end a number
  // and lead in the next. " 0 saved, 64: usage" gives 0 and 64.
  static const std::regex number(R"((?:^|[ (;,])([0-9]+)(?=[ :;]))");
  static const std::regex space(R"(\s+)");
  std::set<int> statuses;
  std::string paragraph;
  auto take = [&] {
    // Line ends become spaces, so that a sentence broken over several lines is matched as one.
    const std::string text = std::regex_replace(paragraph, space, " ");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sentence);
         it != std::sregex_iterator(); ++it) {
      const std::string body = (*it)[1];
      for (auto n = std::sregex_iterator(body.begin(), body.end(), number);
           n != std::sregex_iterator(); ++n)
        statuses.insert(std::stoi((*n)[1]));
    }
    paragraph.clear();
  };
  for (const std::string& line : Lines(help)) {
    // The paragraph so far is evaluated before this line is added, since the line already belongs
    // to the next one.
    if (line.empty() || line.starts_with(" ") || line.starts_with("Usage:")) take();
    paragraph += line + "\n";
  }
  // No further line follows to close the last paragraph.
  take();
  return statuses;
}

}  // namespace tovrak_docs
