// The port handle on Windows: the system's own HANDLE, INVALID_HANDLE_VALUE and
// CloseHandle (from CreateFileW).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX  // keeps std::min and std::max usable after <windows.h>
#endif
#include <windows.h>
