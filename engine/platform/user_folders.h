// The user's own folders: where a program keeps its settings.
#pragma once

#include <string>

namespace platform {

// The folder of this user's settings for the program `name`. On POSIX:
// $XDG_CONFIG_HOME/name when that is an absolute path, else ~/.config/name (the home
// folder from $HOME, else from the password database). "" when no home folder is known,
// and on Windows, where the program keeps its settings in the folder it is started in.
std::string UserConfigFolder(const std::string& name);

// Creates `folder` and the folders missing above it, each new one private to the user.
// True when `folder` is a folder afterwards.
bool MakeUserFolder(const std::string& folder);

}  // namespace platform
