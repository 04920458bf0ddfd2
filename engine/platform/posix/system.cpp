// The system on POSIX: uname, without the node name (the machine's own name).
#include <sys/utsname.h>

#include "engine/platform/system.h"

namespace platform {

std::string SystemDescription() {
  struct utsname names {};
  if (uname(&names) != 0) return "unknown system";
  std::string text;
  for (const char* part : {names.sysname, names.release, names.version, names.machine}) {
    if (part[0] == '\0') continue;
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text.empty() ? "unknown system" : text;
}

}  // namespace platform
