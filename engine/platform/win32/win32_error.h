// Win32 error codes in the errno vocabulary that the engine and the front ends use
// for their reasons (no such device, busy, no right, disk full, ...).
#pragma once

#include <windows.h>

#include <cerrno>

namespace platform::win32 {

// The errno value that stands for `error` (a GetLastError() code). A COM port that
// another program holds gives ERROR_ACCESS_DENIED: a serial device has no owner or
// group to ask for, so on a port that code means "busy". `for_port` selects that
// reading; for files it stays "no right".
inline int ErrnoFor(DWORD error, bool for_port) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return for_port ? EBUSY : EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return EINVAL;
    default:
      return EIO;
  }
}

// Sets errno from GetLastError() and returns it.
inline int SetErrnoFromLastError(bool for_port) {
  errno = ErrnoFor(GetLastError(), for_port);
  return errno;
}

}  // namespace platform::win32
