// The error codes of the platform layer (errno on POSIX, GetLastError() on Windows)
// as the front ends tell them to an operator.
#pragma once

#include <string>

namespace platform {

// Why a port did not open, in the words an operator can act on.
enum class OpenFailure {
  Busy,          // another opener holds the port
  NoPermission,  // this user may not open it
  Missing,       // no such device
  Other,         // anything else (see ErrorText)
};

OpenFailure ClassifyOpenError(int error_number);

// The code an open leaves when its caller stopped waiting for it (serial.h's `abandon`):
// ECANCELED on POSIX, ERROR_CANCELLED on Windows. ClassifyOpenError takes it for Other;
// a run that sees it was stopped, and says so as a stop rather than as a port failure.
extern const int OPEN_ABANDONED;

// The error code of the last call of this thread that failed (errno on POSIX).
int LastErrorCode();

// The system's own description of `error_number`: strerror on POSIX; on Windows
// FormatMessageW's text in the user's language followed by the number ("The system
// cannot find the file specified. (2)"), "error N" where the system has no text.
std::string ErrorText(int error_number);

// What gives this user the right to a serial device that refused to open with
// OpenFailure::NoPermission, in a few words for an operator (on Linux: the package's
// udev rule, else the 'dialout' group).
std::string NoPermissionHint();

}  // namespace platform
