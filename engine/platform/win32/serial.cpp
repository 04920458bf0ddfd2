// Serial devices on Win32.
//
// The port is opened synchronously (not overlapped) and the fixed 1 ms timeouts are
// the driver's own COMMTIMEOUTS, so ReadFile and WriteFile end exactly as the link
// promises without any waiting of ours. Only the watch of a patient read's pause
// looks at the input queue itself. The modem lines are the DCB's: every change of them
// is one SetCommState with both given.
#include <windows.h>

#include <mmsystem.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/constants.h"
#include "engine/platform/errors.h"
#include "engine/platform/serial.h"
#include "engine/platform/timing.h"
#include "engine/platform/win32/ftdi_latency.h"
#include "engine/platform/win32/wide_text.h"
#include "engine/platform/windows_names.h"

using namespace tovrak;

namespace platform {
namespace {

constexpr char DEVICE_PREFIX[] = "\\\\.\\";  // \\.\ : the device namespace

// Sleep(1) lasts a whole scheduler tick (about 15.6 ms) unless the timer resolution
// is raised; the watch of a reply's pause looks again after whole milliseconds, and
// raises it for as long as it watches.
constexpr UINT TIMER_RESOLUTION_MS = 1;
// The line time of one byte: a start bit, 8 data bits and a stop bit at LINE_BAUD
// (86.8 us). A watch for bytes still missing need not look again before their line time.
constexpr std::int64_t BYTE_LINE_NS = std::int64_t(LINE_BITS_PER_BYTE) * 1000000000 / LINE_BAUD;
constexpr std::int64_t NS_PER_MS = 1000000;

constexpr char LATENCY_HINT[] =
    "lower the adapter's latency timer to 1 ms: Device Manager, Ports (COM & LPT), ";
constexpr char LATENCY_HINT_PLACE[] = ", Properties, Port Settings, Advanced, Latency Timer";
constexpr char UNKNOWN_PORT[] = "the port";

// "\\.\COM5" -> "COM5": the name Device Manager and the driver's parameters show.
std::string ComName(const std::string& device_path) {
  if (device_path.rfind(DEVICE_PREFIX, 0) == 0) return device_path.substr(sizeof DEVICE_PREFIX - 1);
  return device_path;
}

// The whole milliseconds the bytes still missing need on the line, at least one.
std::int64_t RecheckMs(std::size_t missing) {
  const std::int64_t ms = (std::int64_t(missing) * BYTE_LINE_NS + NS_PER_MS - 1) / NS_PER_MS;
  return ms < 1 ? 1 : ms;
}

// The settings each open port had before ConfigureLine changed them, put back by
// ClosePort: the driver keeps a port's DCB from one opener to the next, and the
// program the operator uses after this one (a terminal at 9600 baud, one that relies on
// hardware handshake) must find the port as it left it. Ports of several runs (a probe,
// a job) may be open at once.
struct FoundSettings {
  HANDLE port;
  DCB line;
  COMMTIMEOUTS timeouts;
  bool timeouts_known;
};

class SavedSettings {
 public:
  void Keep(const FoundSettings& found) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.push_back(found);
  }
  // Puts back the first settings kept for the port (the device's own: a later set-up of
  // the same port found ours) with both modem lines dropped, and forgets all of them.
  // False when none were kept.
  bool Restore(HANDLE port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto first = std::find_if(m_ports.begin(), m_ports.end(),
                                    [port](const FoundSettings& entry) { return entry.port == port; });
    if (first == m_ports.end()) return false;
    // The lines in the same request as the rest: the lines found could be a mixed state,
    // which resets the bridge board's chip or boots its ROM loader.
    DCB line = first->line;
    line.fDtrControl = DTR_CONTROL_DISABLE;
    line.fRtsControl = RTS_CONTROL_DISABLE;
    (void)SetCommState(port, &line);
    if (first->timeouts_known) (void)SetCommTimeouts(port, &first->timeouts);
    m_ports.erase(std::remove_if(first, m_ports.end(),
                                 [port](const FoundSettings& entry) { return entry.port == port; }),
                  m_ports.end());
    return true;
  }

 private:
  std::mutex m_mutex;
  std::vector<FoundSettings> m_ports;
};

SavedSettings& Saved() {
  static SavedSettings saved;
  return saved;
}

// An open on its helper thread, shared by that thread and the caller waiting for it:
// whichever comes second of the open's end and the caller's giving up decides who
// closes the handle.
struct PendingOpen {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool abandoned = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;
};

// Share mode 0: nobody else can open the port while a run holds it, and a port that
// another program holds is refused (ERROR_ACCESS_DENIED).
HANDLE CreatePortHandle(const std::wstring& path, DWORD& error) {
  const HANDLE port =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  error = port == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return port;
}

// CreateFileW of a Bluetooth port (or of a driver that hangs) can block for many seconds,
// and nothing makes that call itself return early: it runs on a thread of its own, which
// the caller stops waiting for when `abandon` says so; a handle that comes after that is
// closed at once.
HANDLE CreatePortHandleUnless(const std::wstring& path, const OpenAbandon& abandon, DWORD& error) {
  if (!abandon) return CreatePortHandle(path, error);
  const auto pending = std::make_shared<PendingOpen>();
  try {
    std::thread([pending, path] {
      DWORD code = ERROR_SUCCESS;
      const HANDLE port = CreatePortHandle(path, code);
      std::lock_guard<std::mutex> lock(pending->mutex);
      if (pending->abandoned) {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        return;
      }
      pending->handle = port;
      pending->error = code;
      pending->done = true;
      pending->done_changed.notify_all();
    }).detach();
  } catch (...) {
    // No thread to be had: the open waits here, unstoppable as it always was.
    return CreatePortHandle(path, error);
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->done) {
    pending->done_changed.wait_for(lock, std::chrono::milliseconds(OPEN_LOOK_MS));
    if (pending->done) break;
    lock.unlock();
    const bool give_up = abandon();
    lock.lock();
    if (give_up && !pending->done) {
      pending->abandoned = true;
      error = DWORD(OPEN_ABANDONED);
      return INVALID_HANDLE_VALUE;
    }
  }
  error = pending->error;
  return pending->handle;
}

}  // namespace

std::string DevicePathForPortName(const std::string& port_name) {
  // COM1 to COM9 also open without the prefix, COM10 and above only with it; a name
  // already in the device namespace is taken as given.
  if (port_name.rfind(DEVICE_PREFIX, 0) == 0) return port_name;
  return DEVICE_PREFIX + WithoutDeviceColon(port_name);
}

std::string PortNameInMessages(const std::string& port_name) { return WithoutDeviceColon(port_name); }

HANDLE OpenExclusive(const std::string& device_path, int* error_number,
                     const OpenAbandon& abandon) {
  auto fail = [error_number](DWORD code) {
    if (error_number) *error_number = int(code);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  };
  if (device_path.empty() || device_path.find('\0') != std::string::npos)
    return fail(ERROR_INVALID_NAME);
  DWORD error = ERROR_SUCCESS;
  const HANDLE port = CreatePortHandleUnless(win32::Utf16(device_path), abandon, error);
  if (port == INVALID_HANDLE_VALUE) return fail(error);
  // A file or a pipe named as the port is no serial device.
  if (GetFileType(port) != FILE_TYPE_CHAR) {
    CloseHandle(port);
    return fail(ERROR_BAD_DEVICE);
  }
  if (error_number) *error_number = 0;
  return port;
}

bool ConfigureLine(HANDLE port) {
  DCB settings{};
  settings.DCBlength = sizeof settings;
  if (!GetCommState(port, &settings)) return false;
  FoundSettings found{port, settings, {}, false};
  found.timeouts_known = GetCommTimeouts(port, &found.timeouts) != 0;
  Saved().Keep(found);
  static_assert(LINE_BAUD == 115200, "CBR_115200 below must follow LINE_BAUD");
  settings.BaudRate = CBR_115200;
  settings.ByteSize = 8;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  // Hardware flow control left on by an earlier program stalls the output on an
  // adapter whose CTS (or DSR) line is not wired: the bridge never hears a byte.
  settings.fOutxCtsFlow = FALSE;
  settings.fOutxDsrFlow = FALSE;
  settings.fDsrSensitivity = FALSE;
  // The driver keeps the lines as the last program left them, where a mixed state holds
  // the bridge board's chip in reset (RTS alone) or boots its ROM loader (DTR alone):
  // both asserted, as a POSIX open leaves them, in the same request as the rest.
  settings.fDtrControl = DTR_CONTROL_ENABLE;
  settings.fRtsControl = RTS_CONTROL_ENABLE;
  // Page data holds every byte value: XON/XOFF would swallow 0x11 and 0x13, null
  // stripping every 0x00.
  settings.fOutX = FALSE;
  settings.fInX = FALSE;
  settings.fNull = FALSE;
  if (!SetCommState(port, &settings)) return false;
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = READ_INTERVAL_TIMEOUT_MS;
  timeouts.ReadTotalTimeoutMultiplier = READ_TOTAL_TIMEOUT_MULTIPLIER_MS;
  timeouts.ReadTotalTimeoutConstant = READ_TOTAL_TIMEOUT_CONSTANT_MS;
  timeouts.WriteTotalTimeoutMultiplier = WRITE_TOTAL_TIMEOUT_MULTIPLIER_MS;
  timeouts.WriteTotalTimeoutConstant = WRITE_TOTAL_TIMEOUT_CONSTANT_MS;
  return SetCommTimeouts(port, &timeouts) != 0;
}

std::size_t ReadWithTimeouts(HANDLE port, std::uint8_t* buffer, std::size_t n) {
  if (port == INVALID_HANDLE_VALUE || buffer == nullptr || n == 0) return 0;
  DWORD got = 0;
  if (!ReadFile(port, buffer, DWORD(n), &got, nullptr)) return 0;
  return std::size_t(got);
}

bool WriteWithTimeout(HANDLE port, const std::uint8_t* bytes, std::size_t n) {
  if (port == INVALID_HANDLE_VALUE || (bytes == nullptr && n > 0)) return false;
  DWORD put = 0;
  return WriteFile(port, bytes, DWORD(n), &put, nullptr) && put == n;
}

std::size_t InputQueued(HANDLE port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (port == INVALID_HANDLE_VALUE || !ClearCommError(port, &errors, &status)) return 0;
  return std::size_t(status.cbInQue);
}

bool LineGone(HANDLE port) {
  if (port == INVALID_HANDLE_VALUE) return true;
  // A removed device (an adapter pulled out) fails every request on its handle, the
  // status query included; a quiet line answers it.
  DWORD errors = 0;
  COMSTAT status{};
  return !ClearCommError(port, &errors, &status);
}

bool WaitForInput(HANDLE port, std::size_t count, int timeout_ms) {
  // The port is synchronous, so there is no event to wait on without a second
  // handle: the watch looks again once the bytes still missing could be there (the
  // bridge sends a byte every 87 us), in whole milliseconds of Sleep.
  const std::int64_t deadline = MonotonicMs() + timeout_ms;
  timeBeginPeriod(TIMER_RESOLUTION_MS);
  bool arrived = false;
  for (;;) {
    const std::size_t queued = InputQueued(port);
    if (queued >= count) {
      arrived = true;
      break;
    }
    const std::int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    Sleep(DWORD(std::min(RecheckMs(count - queued), left)));
  }
  timeEndPeriod(TIMER_RESOLUTION_MS);
  return arrived;
}

bool SetModemLines(HANDLE port, bool dtr, bool rts) {
  if (port == INVALID_HANDLE_VALUE) return false;
  DCB settings{};
  settings.DCBlength = sizeof settings;
  if (!GetCommState(port, &settings)) return false;
  settings.fDtrControl = dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  settings.fRtsControl = rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  return SetCommState(port, &settings) != 0;
}

// Windows has no request for low latency; FTDI's driver shows its timer.
LineLatency LowerLatency(HANDLE, const std::string& device_path) {
  LineLatency latency;
  latency.timer_ms = win32::FtdiLatencyTimer(ComName(device_path));
  return latency;
}

std::string LatencyTimerHint(const std::string& device_path) {
  const std::string port = ComName(device_path);
  return LATENCY_HINT + (port.empty() ? std::string(UNKNOWN_PORT) : port) + LATENCY_HINT_PLACE;
}

void BreakPulse(HANDLE port) {
  if (port == INVALID_HANDLE_VALUE) return;
  (void)SetCommBreak(port);
  (void)ClearCommBreak(port);
}

void PurgeInput(HANDLE port) {
  if (port != INVALID_HANDLE_VALUE) (void)PurgeComm(port, PURGE_RXCLEAR);
}

void PurgeOutput(HANDLE port) {
  if (port != INVALID_HANDLE_VALUE) (void)PurgeComm(port, PURGE_TXCLEAR);
}

void ClosePort(HANDLE port) {
  if (port == INVALID_HANDLE_VALUE) return;
  if (!Saved().Restore(port)) (void)SetModemLines(port, false, false);
  (void)CloseHandle(port);
}

}  // namespace platform
