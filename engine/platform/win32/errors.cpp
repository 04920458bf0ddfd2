// GetLastError() codes as an operator reads them. Only those: a C library's errno
// given to FormatMessage would name an unrelated Windows error (EACCES, 13, reads as
// "The data is invalid").
#include <windows.h>

#include <string>

#include "engine/platform/errors.h"
#include "engine/platform/win32/wide_text.h"

namespace platform {

const int OPEN_ABANDONED = int(ERROR_CANCELLED);

OpenFailure ClassifyOpenError(int error_number) {
  switch (DWORD(error_number)) {
    // A serial port has no owner or group to ask for: a port that another program
    // holds is what "access denied" means when a COM port does not open.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return OpenFailure::Busy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_UNIT:
      return OpenFailure::Missing;
    default:
      return OpenFailure::Other;
  }
}

int LastErrorCode() { return int(GetLastError()); }

std::string ErrorText(int error_number) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, DWORD(error_number), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // In the user's language, which may be any script: UTF-8 like every text inside.
  std::string message =
      length > 0 && text ? win32::Utf8(std::wstring_view(text, length)) : std::string();
  if (text) LocalFree(text);
  // The system ends its texts with CR LF, which the front ends' lines do not want; the
  // number after the text, as Windows tools show it, is what a search finds.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  const std::string number = std::to_string(DWORD(error_number));
  return message.empty() ? "error " + number : message + " (" + number + ")";
}

std::string NoPermissionHint() {
  return "another user's program or a policy keeps the port; close it, or ask the "
         "administrator for access to the port";
}

}  // namespace platform
