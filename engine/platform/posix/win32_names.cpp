/*
 * Forwards the global Win32-style close to the platform layer.
 */
#include "engine/platform/posix/win32_names.h"

#include "engine/platform/serial.h"

// Needs no check here: ClosePort itself ignores INVALID_HANDLE_VALUE.
void CloseHandle(HANDLE port) { platform::ClosePort(port); }
