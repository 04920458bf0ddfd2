// The help's words on Windows. A run is stopped by the console's control events
// (stop.cpp): Ctrl-C and Ctrl-Break, and the console window closing, logoff and
// shutdown, after which the system ends the process; ports are COM names.
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/platform/help_words.h"

namespace platform {
namespace {

struct HelpWord {
  std::string_view posix;
  std::string_view windows;
};

// Each whole list of signals the help names, then each device name of its examples.
constexpr HelpWord HELP_WORDS[] = {
    {"SIGINT, SIGTERM, SIGHUP, SIGQUIT",
     "Ctrl-C, Ctrl-Break, closing the console, logoff, shutdown"},
    {"SIGINT/SIGTERM", "Ctrl-C, Ctrl-Break, closing the console"},
    {"ttyUSB0", "COM12"},
    {"e.g. a pseudo-terminal", "e.g. COM3"},
};

constexpr std::string_view PROGRAM_SUFFIX = ".exe";

bool EndsWithIgnoringCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  const std::string_view tail = text.substr(text.size() - end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(tail[i]) != lower(end[i])) return false;
  }
  return true;
}

}  // namespace

std::string HelpInSystemWords(std::string help) {
  for (const HelpWord& word : HELP_WORDS) {
    for (std::size_t at = help.find(word.posix); at != std::string::npos;
         at = help.find(word.posix, at + word.windows.size()))
      help.replace(at, word.posix.size(), word.windows);
  }
  return help;
}

std::string UsageProgramName(const std::string& first_argument) {
  std::string_view name = first_argument;
  const std::size_t folder_end = name.find_last_of("\\/:");
  if (folder_end != std::string_view::npos) name.remove_prefix(folder_end + 1);
  if (EndsWithIgnoringCase(name, PROGRAM_SUFFIX) && name.size() > PROGRAM_SUFFIX.size())
    name.remove_suffix(PROGRAM_SUFFIX.size());
  return name.empty() ? first_argument : std::string(name);
}

}  // namespace platform
