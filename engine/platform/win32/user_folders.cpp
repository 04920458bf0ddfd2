// The user's settings folder on Win32: none. The window keeps its settings file in
// the folder it is started in, as it always has on Windows (the Start-menu entry
// starts it in its own folder).
#include "engine/platform/user_folders.h"

namespace platform {

std::string UserConfigFolder(const std::string&) { return {}; }

bool MakeUserFolder(const std::string&) { return false; }

}  // namespace platform
