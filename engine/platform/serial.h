// The serial line to the bridge: naming, opening, setting up, moving bytes.
//
// Everything here is synchronous, throws nothing and reports failure as a value.
// Error codes are the system's own (errno on POSIX, GetLastError() on Windows); see
// errors.h for what they mean to an operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/platform/handle.h"

namespace platform {

// How an operator's port name names a device. On Windows every name goes into the
// device namespace, so that COM10 and above open too ("COM12" -> \\.\COM12; a name
// already starting with \\.\ as given). On POSIX:
//   "COMn" (n >= 1, decimal; COM in either case, "com1" too)  -> /dev/ttyS(n-1)
//   a name containing '/'     -> that path, as given
//   any other name            -> /dev/<name>   (e.g. "ttyUSB0" -> /dev/ttyUSB0)
// Names that fit none of these (empty, "COM0", "COMx") still map by the last rule,
// so that opening them fails like opening any missing device.
std::string DevicePathForPortName(const std::string& port_name);

// Opens the device for reading and writing as its one user (on POSIX: not a
// controlling terminal, close-on-exec, non-blocking, then flock(LOCK_EX|LOCK_NB) and
// TIOCEXCL). A terminal that another process holds open (port_users.h) counts as held
// by another opener, whether or not that process took a lock. Returns
// INVALID_HANDLE_VALUE on any failure (missing device, held by another opener, no
// right), with nothing left open; *error_number (if given) receives the error code of
// the failing step.
HANDLE OpenExclusive(const std::string& device_path, int* error_number = nullptr);

// Applies 115200 baud, 8N1, raw 8-bit transfer both ways (no translation, no echo,
// no canonical mode, no signals, no XON/XOFF, no hardware flow control), local line,
// receiver on (on Windows null stripping goes too). Hang-up on close (HUPCL) stays as
// the device had it. The settings found (on Windows the DCB and the timeouts) are kept,
// and ClosePort puts them back.
// Returns false when the device refuses (e.g. not a serial device); the error code is
// then the system's last error.
bool ConfigureLine(HANDLE port);

// Reads up to n bytes with the fixed port timeouts: returns as soon as n bytes are
// there; once a first byte has arrived, also when more than 1 ms passes without the
// next; at the latest n + 1 ms after the call began. Returns the count (0 to n); a
// failed read counts as 0. An interrupted wait goes on.
std::size_t ReadWithTimeouts(HANDLE port, std::uint8_t* buffer, std::size_t n);

// Writes n bytes, ending at the latest n + 1 ms after the call began. Returns true
// when all n bytes were handed to the device in time.
bool WriteWithTimeout(HANDLE port, const std::uint8_t* bytes, std::size_t n);

// Waits until at least `count` bytes are waiting in the input queue or `timeout_ms`
// has passed; returns true in the first case. Takes nothing from the queue.
bool WaitForInput(HANDLE port, std::size_t count, int timeout_ms);

// Number of bytes waiting in the input queue (0 on failure).
std::size_t InputQueued(HANDLE port);

// True when the device behind an open port has gone: the line was hung up (a USB
// adapter pulled out, the other side of a pseudo-terminal closed) and nothing will
// pass it again. Takes nothing from the queues; false for a line that is merely quiet.
bool LineGone(HANDLE port);

void BreakPulse(HANDLE port);   // break on, at once off; outcome ignored
void PurgeInput(HANDLE port);   // discard waiting input; outcome ignored
void PurgeOutput(HANDLE port);  // discard waiting output; outcome ignored
// Puts back the line settings ConfigureLine found; then releases the port as it was
// found. INVALID_HANDLE_VALUE ignored. Every port the engine opens is closed here.
void ClosePort(HANDLE port);

}  // namespace platform
