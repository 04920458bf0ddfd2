// What the window's program makes of its command line, for every window of the program:
// "--version" and "--help" print and end the program before any window (or display) is
// needed; any other argument is an image path for the image box, so that opening an
// .rpd from a file manager fills it in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovrak::dialog {

enum class StartAction { OpenWindow, PrintVersion, PrintHelp };

struct StartArguments {
  StartAction action = StartAction::OpenWindow;
  std::optional<std::string> image;  // OpenWindow: the first argument, for the image box
};

// `args` without the program's name. The first of "--version" and "--help" decides;
// "--" ends them, and what follows it is a path even when it begins with "-". Of
// several paths the first is taken.
StartArguments ParseStartArguments(const std::vector<std::string>& args);

// What PrintVersion and PrintHelp print on stdout (ending in a line end).
std::string StartOutput(StartAction action);

}  // namespace tovrak::dialog
