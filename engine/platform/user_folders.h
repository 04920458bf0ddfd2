// The user's own folders: where a program keeps its settings.
#pragma once

#include <string>

namespace platform {

// The folder of this user's settings for the program `name`. On POSIX:
// $XDG_CONFIG_HOME/name when that is an absolute path, else ~/.config/name (the home
// folder from $HOME, else from the password database). On Windows: name in
// %APPDATA% when that is an absolute path, else in the user's roaming application data
// folder (the known folder, which %APPDATA% names by default). "" when no such folder is known.
std::string UserConfigFolder(const std::string& name);

// Creates `folder` and the folders missing above it, each new one private to the user
// (on Windows, as every folder below the user's profile is).
// True when `folder` is a folder afterwards.
bool MakeUserFolder(const std::string& folder);

}  // namespace platform
