// The words of the command line's help that name something of the system.
#pragma once

#include <string>

namespace platform {

// `help`, the command line's help as it is written (in the words of POSIX: the signals
// that stop a run, the device names of its examples), in the words of this system. On
// POSIX `help` as it stands. On Windows the console's events that stop a run (Ctrl-C,
// Ctrl-Break, closing the console) stand for the signals, and COM names for the
// devices of the examples.
std::string HelpInSystemWords(std::string help);

// The program's name as the help's usage line shows it, from its first argument. On
// POSIX that argument as it stands, as it was typed. On Windows, where the system gives
// the program's whole path, the file's name without its folder and ".exe"
// ("tovraktool-cli"), which is what a user types.
std::string UsageProgramName(const std::string& first_argument);

}  // namespace platform
