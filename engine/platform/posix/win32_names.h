// The Win32 names of the serial link on POSIX: a port handle is a file descriptor.
#pragma once

namespace platform {
using PortHandle = int;
inline constexpr PortHandle NO_PORT = -1;  // no port open
}  // namespace platform

using HANDLE = platform::PortHandle;
inline constexpr HANDLE INVALID_HANDLE_VALUE = platform::NO_PORT;

// Closes a port opened by OpenBridgePort (platform::ClosePort). INVALID_HANDLE_VALUE
// is ignored.
void CloseHandle(HANDLE port);
