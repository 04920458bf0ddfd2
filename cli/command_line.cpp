// The command line's grammar over CLI11: the one file that includes it.
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>

namespace tovrak_cli {

namespace {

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

}  // namespace

Option& Option::Required() {
  m_option->required();
  return *this;
}

Option& Option::Hidden() {
  m_option->group("");
  return *this;
}

Option& Option::TypeName(const std::string& name) {
  m_option->type_name(name);
  return *this;
}

Option& Option::OneValueEach() {
  m_option->allow_extra_args(false);
  return *this;
}

bool Option::Given() const { return m_option->count() > 0; }

Command Command::AddCommand(const std::string& name, const std::string& description) {
  return Command(m_app->add_subcommand(name, description));
}

void Command::RequireCommand() { m_app->require_subcommand(1); }

Option Command::AddFlag(const std::string& names, bool& value, const std::string& help) {
  return Option(m_app->add_flag(names, value, help));
}

Option Command::AddFlag(const std::string& names, const std::string& help) {
  return Option(m_app->add_flag(names)->description(help));
}

Option Command::AddOption(const std::string& names, std::string& value, const std::string& help) {
  return Option(m_app->add_option(names, value, help));
}

Option Command::AddOption(const std::string& names, std::vector<std::string>& values,
                          const std::string& help) {
  return Option(m_app->add_option(names, values, help));
}

void Command::OnParsed(std::function<void()> callback) {
  m_app->parse_complete_callback(std::move(callback));
}

void Command::OnRun(std::function<void()> callback) { m_app->callback(std::move(callback)); }

bool Command::GivenAbove(const std::string& name) const {
  for (const CLI::App* above = m_app->get_parent(); above != nullptr; above = above->get_parent()) {
    const CLI::Option* option = above->get_option_no_throw(name);
    if (option != nullptr && option->count() > 0) return true;
  }
  return false;
}

CommandLine::CommandLine(const std::string& description, const std::string& version_text,
                         const std::string& footer)
    : m_app(std::make_unique<CLI::App>(description)) {
  m_app->set_version_flag("--version", version_text);
  m_app->footer(footer);
  m_app->require_subcommand(1);
  // Options begin with '-' on every system: a Windows user's "/?" is made "--help" by
  // ProgramArguments, and an image or a port path beginning with '/' is an argument.
  // Set before the commands are added, which take it over.
  m_app->allow_windows_style_options(false);
}

CommandLine::~CommandLine() = default;

Command CommandLine::Root() { return Command(m_app.get()); }

ParseOutcome CommandLine::Parse(const std::vector<std::string>& args, const std::string& usage_name) {
  std::vector<const char*> arg_pointers{usage_name.c_str()};
  for (std::size_t i = 1; i < args.size(); ++i) arg_pointers.push_back(args[i].c_str());
  ParseOutcome outcome;
  try {
    m_app->parse(int(arg_pointers.size()), arg_pointers.data());
    outcome.ran = true;
  } catch (const CLI::ParseError& error) {
    // CLI11's texts are kept, to go out as every other text of the command line does;
    // its statuses (100 and more for a usage error) are not.
    std::ostringstream out, err;
    outcome.usage_error = m_app->exit(error, out, err) != 0;
    outcome.out = out.str();
    const std::optional<std::string> unknown =
        outcome.usage_error ? UnknownCommandText(*m_app, args) : std::nullopt;
    outcome.err = unknown ? *unknown : err.str();
  }
  return outcome;
}

}  // namespace tovrak_cli
