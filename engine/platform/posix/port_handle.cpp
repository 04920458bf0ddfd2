/*
 * Routes the link's Win32-style close to the POSIX serial code.
 */
#include "engine/platform/posix/port_handle.h"

#include "engine/platform/serial.h"

// A bare close() would leave the saved line settings unrestored.
void CloseHandle(HANDLE port) { platform::ClosePort(port); }
