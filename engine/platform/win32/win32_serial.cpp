// Serial devices on Win32.
//
// The port is opened synchronously (not overlapped) and the fixed 1 ms timeouts are
// the driver's own COMMTIMEOUTS, so ReadFile and WriteFile end exactly as the link
// promises without any waiting of ours. Only the watch of a patient read's pause
// looks at the input queue itself.
#include <windows.h>

#include <cerrno>
#include <mmsystem.h>

#include "engine/constants.h"
#include "engine/platform.h"
#include "engine/platform/win32/win32_error.h"

namespace platform {
namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";  // \\.\ : the device namespace

HANDLE AsHandle(PortHandle port) { return reinterpret_cast<HANDLE>(port); }

// Sleep(1) lasts a whole scheduler tick (about 15.6 ms) unless the timer resolution
// is raised; the watch of a reply's pause polls every millisecond. The resolution is
// raised while a port is open and given back when it closes.
constexpr UINT kTimerResolutionMs = 1;

}  // namespace

std::string DevicePathForPortName(const std::string& port_name) {
  // COM1 to COM9 also open without the prefix, COM10 and above only with it; a name
  // already in the device namespace is taken as given.
  if (port_name.rfind(kDevicePrefix, 0) == 0) return port_name;
  return kDevicePrefix + port_name;
}

PortHandle OpenExclusive(const std::string& device_path, int* error_number) {
  auto fail = [error_number](int code) {
    if (error_number) *error_number = code;
    return kNoPort;
  };
  if (device_path.empty() || device_path.find('\0') != std::string::npos) return fail(EINVAL);
  // Share mode 0: nobody else can open the port while a run holds it, and a port that
  // another program holds is refused (ERROR_ACCESS_DENIED).
  const HANDLE handle = CreateFileA(device_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(win32::SetErrnoFromLastError(true));
  // A file or a pipe named as the port is no serial device.
  if (GetFileType(handle) != FILE_TYPE_CHAR) {
    CloseHandle(handle);
    return fail(ENOTTY);
  }
  timeBeginPeriod(kTimerResolutionMs);
  if (error_number) *error_number = 0;
  return reinterpret_cast<PortHandle>(handle);
}

bool ConfigureLine(PortHandle port) {
  const HANDLE handle = AsHandle(port);
  DCB settings{};
  settings.DCBlength = sizeof settings;
  if (!GetCommState(handle, &settings)) {
    win32::SetErrnoFromLastError(true);
    return false;
  }
  static_assert(LINE_BAUD == 115200, "CBR_115200 below must follow LINE_BAUD");
  settings.BaudRate = CBR_115200;
  settings.ByteSize = 8;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  // Hardware flow control left on by an earlier program stalls the output on an
  // adapter whose CTS (or DSR) line is not wired: the bridge never hears a byte. The
  // lines themselves keep the level they had; only the handshake goes.
  settings.fOutxCtsFlow = FALSE;
  settings.fOutxDsrFlow = FALSE;
  settings.fDsrSensitivity = FALSE;
  if (settings.fRtsControl == RTS_CONTROL_HANDSHAKE) settings.fRtsControl = RTS_CONTROL_ENABLE;
  if (settings.fDtrControl == DTR_CONTROL_HANDSHAKE) settings.fDtrControl = DTR_CONTROL_ENABLE;
  // Page data holds every byte value: XON/XOFF would swallow 0x11 and 0x13, null
  // stripping every 0x00.
  settings.fOutX = FALSE;
  settings.fInX = FALSE;
  settings.fNull = FALSE;
  if (!SetCommState(handle, &settings)) {
    win32::SetErrnoFromLastError(true);
    return false;
  }
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT_MS;
  timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_TIMEOUT_MULTIPLIER_MS;
  timeouts.ReadTotalTimeoutConstant = READ_TOTAL_TIMEOUT_CONSTANT_MS;
  timeouts.WriteTotalTimeoutMultiplier = WRITE_TOTAL_TIMEOUT_MULTIPLIER_MS;
  timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_TIMEOUT_CONSTANT_MS;
  if (!SetCommTimeouts(handle, &timeouts)) {
    win32::SetErrnoFromLastError(true);
    return false;
  }
  return true;
}

std::size_t ReadWithTimeouts(PortHandle port, std::uint8_t* buffer, std::size_t n) {
  if (port == kNoPort || buffer == nullptr || n == 0) return 0;
  DWORD got = 0;
  if (!ReadFile(AsHandle(port), buffer, DWORD(n), &got, nullptr)) return 0;
  return std::size_t(got);
}

bool WriteWithTimeout(PortHandle port, const std::uint8_t* bytes, std::size_t n) {
  if (port == kNoPort || (bytes == nullptr && n > 0)) return false;
  DWORD put = 0;
  return WriteFile(AsHandle(port), bytes, DWORD(n), &put, nullptr) && put == n;
}

std::size_t InputQueued(PortHandle port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (port == kNoPort || !ClearCommError(AsHandle(port), &errors, &status)) return 0;
  return std::size_t(status.cbInQue);
}

bool WaitForInput(PortHandle port, std::size_t count, int timeout_ms) {
  // The port is synchronous, so there is no event to wait on without a second
  // handle; the bridge sends a byte every 87 us, and a look every millisecond loses
  // little of the pause it ends.
  const std::int64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    if (InputQueued(port) >= count) return true;
    const std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    Sleep(kTimerResolutionMs);
  }
}

void BreakPulse(PortHandle port) {
  if (port == kNoPort) return;
  (void)SetCommBreak(AsHandle(port));
  (void)ClearCommBreak(AsHandle(port));
}

void PurgeInput(PortHandle port) {
  if (port != kNoPort) (void)PurgeComm(AsHandle(port), PURGE_RXCLEAR);
}

void PurgeOutput(PortHandle port) {
  if (port != kNoPort) (void)PurgeComm(AsHandle(port), PURGE_TXCLEAR);
}

void ClosePort(PortHandle port) {
  if (port == kNoPort) return;
  (void)CloseHandle(AsHandle(port));
  timeEndPeriod(kTimerResolutionMs);
}

}  // namespace platform
