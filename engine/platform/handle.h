// The handle of an open serial port as each system has it, and the Win32 names the
// engine's serial link is written in: HANDLE, INVALID_HANDLE_VALUE and CloseHandle.
//
// On Windows they are the system's own, from <windows.h>; elsewhere a small header of
// the system's folder supplies them. The engine names a port only through these.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX  // keeps std::min and std::max usable after <windows.h>
#endif
#include <windows.h>

namespace platform {
using PortHandle = HANDLE;  // from CreateFileA; closed with CloseHandle
inline const PortHandle NO_PORT = INVALID_HANDLE_VALUE;
}  // namespace platform
#else
#include "engine/platform/posix/win32_names.h"
#endif
