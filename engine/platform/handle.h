// The handle of an open serial port, in the Win32 names the engine's serial link is
// written in: HANDLE, INVALID_HANDLE_VALUE (no port) and CloseHandle.
//
// Each system's folder gives them in its port_handle.h (on Windows the system's own,
// from <windows.h>); CMake names that header in TOVRAK_PLATFORM_HANDLE_HEADER from
// the system the build is for. The engine names a port only through these.
#pragma once

#include TOVRAK_PLATFORM_HANDLE_HEADER
