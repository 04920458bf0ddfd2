// The platform layer: the only place where the engine and the front ends meet the
// operating system. One header per contract, one folder of implementations per system
// (engine/platform/posix/, engine/platform/win32/); a build takes its system's folder.
//
// Everything here is synchronous, throws nothing and reports failure as a value.
#pragma once

#include "engine/platform/console.h"  // standard output streams of a terminal front end
#include "engine/platform/desktop.h"  // what the desktop does to USB serial adapters
#include "engine/platform/device_monitor.h"  // serial devices coming and going
#include "engine/platform/devices.h"  // the serial devices of the machine
#include "engine/platform/errors.h"   // error codes as an operator reads them
#include "engine/platform/files.h"    // image files, the backup written beside its place
#include "engine/platform/handle.h"   // the port handle, HANDLE, INVALID_HANDLE_VALUE
#include "engine/platform/help_words.h"  // the help in the words of the system
#include "engine/platform/port_users.h"  // other processes holding a device open
#include "engine/platform/process.h"  // the standard descriptors every program needs
#include "engine/platform/serial.h"   // the serial line
#include "engine/platform/stop.h"     // Ctrl-C and its kin as events
#include "engine/platform/system.h"   // the system's name and release
#include "engine/platform/timing.h"   // clocks and sleeping
#include "engine/platform/user_folders.h"  // the user's settings folder
#include "engine/platform/windows_names.h"  // file names as Windows reads them
