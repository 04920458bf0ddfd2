/*
 * Turns the command line into an action and an optional image path, and supplies the text for the
 * actions that print. ParseStartArguments reads from left to right and returns at the first option
 * it knows, dropping a path already found. StartOutput then takes the resulting action.
 */
#include "window/rules/start_arguments.h"

#include "engine/constants.h"
#include "window/rules/dialog_rules.h"

namespace tovrak::dialog {

namespace {

constexpr char ARG_VERSION[] = "--version";
constexpr char ARG_HELP[] = "--help";
constexpr char ARG_END_OF_OPTIONS[] = "--";

constexpr char TXT_USAGE[] =
    "Usage: tovraktool [IMAGE]\n"
    "\n"
    "The operator window of tovraktool: writes a raw FPGA configuration image (*.rpd, up\n"
    "to 512 KiB) into the kit's configuration flash through the serial bridge. IMAGE, when\n"
    "given, is put into the image box; choose the port and press BEGIN.\n"
    "\n"
    "Options:\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "The command line's own program is tovraktool-cli.\n";

}  // namespace

StartArguments ParseStartArguments(const std::vector<std::string>& args) {
  StartArguments start;
  bool options = true;
  for (const std::string& arg : args) {
    // Only the first "--" is swallowed: {"--", "--help"} opens the window with "--help" as the
    // image, and a second "--" counts as a path.
    if (options && arg == ARG_END_OF_OPTIONS) {
      options = false;
      continue;
    }
    // A file manager hands over paths only; an option after a path still decides, so
    // that "--help" is never taken for a file.
    if (options && arg == ARG_VERSION) return {StartAction::PrintVersion, std::nullopt};
    if (options && arg == ARG_HELP) return {StartAction::PrintHelp, std::nullopt};
    // An unknown option such as "-x" gets here too and is taken as a path.
    if (!start.image) start.image = arg;
  }
  return start;
}

std::string StartOutput(StartAction action) {
  switch (action) {
    case StartAction::PrintVersion:
      return std::string(DLG_CAPTION) + " " + TOVRAK_VERSION + "\n";
    case StartAction::PrintHelp:
      return TXT_USAGE;
    case StartAction::OpenWindow:
      break;
  }
  return {};
}

}  // namespace tovrak::dialog
