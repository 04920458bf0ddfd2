// Other users of a serial port on Windows.
//
// A COM port is opened with share mode 0, so the system itself refuses every second
// opener, whether or not it looks for others: there is no other user to find beside a
// run that holds the port, and a port held by another program fails to open with
// ERROR_ACCESS_DENIED, which the reason line reads as busy.
#include "engine/platform/port_users.h"

namespace platform {

std::vector<PortUser> OtherPortUsers(const std::string&) { return {}; }

}  // namespace platform
