// The Win32 names of the serial link on POSIX: a port handle is a file descriptor.
#pragma once

namespace platform {
using PortHandle = int;
inline constexpr PortHandle kNoPort = -1;  // no port open
}  // namespace platform

using HANDLE = platform::PortHandle;
inline constexpr HANDLE INVALID_HANDLE_VALUE = platform::kNoPort;

// Closes a port opened by OpenBridgePort (platform::ClosePort). INVALID_HANDLE_VALUE
// is ignored.
void CloseHandle(HANDLE port);
