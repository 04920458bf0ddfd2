// The system the program runs on, as a bug report names it.
#pragma once

#include <string>

namespace platform {

// The operating system's name and release in one line of UTF-8, e.g.
// "Linux 6.1.0-18-amd64 #1 SMP ... x86_64" (uname) or "Windows 10.0.19045 x64"; what
// the system does not tell is left out, and "unknown system" stands when it tells
// nothing. Holds nothing of the user or the machine's name.
std::string SystemDescription();

}  // namespace platform
