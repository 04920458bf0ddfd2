// The port handle on POSIX, in the Win32 names of the serial link: a file descriptor.
#pragma once

using HANDLE = int;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;  // no port open

// Closes a port opened by OpenBridgePort (platform::ClosePort). INVALID_HANDLE_VALUE
// is ignored.
void CloseHandle(HANDLE port);
