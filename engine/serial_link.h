// The serial link to the bridge: open and set up the port, move bytes, AT exchanges,
// one page programmed (its frame and block from engine/frames.h).
//
// The link keeps no state of a run; the caller opens the port, holds the handle on
// its own thread and closes it through its PortGuard (engine/platform/handle.h gives
// HANDLE and INVALID_HANDLE_VALUE as the system has them; the guard closes with
// platform::ClosePort, which first puts back the line settings the port had). What a run asks of the
// link (its timing, its wire trace) comes with the port in a BridgeLink. No operation
// here writes to the log view or throws: failures are the values described below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/link_timing.h"
#include "engine/platform/handle.h"
#include "engine/run_context.h"
#include "engine/platform/serial.h"

class WireTrace;

// An open port as a run uses it: the handle (not owned; a PortGuard owns it), how
// patient reads pause, and the wire trace every byte goes into (nullptr: none).
struct BridgeLink {
  HANDLE port = INVALID_HANDLE_VALUE;
  LinkTiming timing = LinkTiming::Responsive;
  WireTrace* trace = nullptr;
};

// Opens the port that `port_name` names (platform::DevicePathForPortName), alone,
// at 115200 8N1 raw with the 1 ms timeouts, sets DTR and RTS both asserted in one
// request (whatever the last program left: a mixed state holds the bridge board in
// reset or boots its ROM loader), asks for low latency (platform::LowerLatency), sends a
// break pulse and purges input then output, and notes all that in `trace` (if given).
// An open that blocks is given up once `stop` asks for it (platform::OPEN_ABANDONED).
// Returns the handle, or INVALID_HANDLE_VALUE on any failure with no port left open;
// *error_number (if given) receives the error code of the failing step
// (platform/errors.h), *latency (if given) what LowerLatency found.
HANDLE OpenBridgePort(const std::string& port_name, int* error_number = nullptr,
                      WireTrace* trace = nullptr, platform::LineLatency* latency = nullptr,
                      const StopToken& stop = StopToken{});

// One line, without a line end, telling why opening `device_path` failed with
// `error_number` (platform/errors.h), the port named as `shown` (platform::
// PortNameInMessages; empty: the device path): the system's text and, where the operator can act
// on it, what to do: the udev rule or the group that give the right to serial devices
// (platform::NoPermissionHint), the programs and process ids that hold the device
// (platform/port_users.h), or for a device that does not exist the ports present and
// what makes one appear (platform::MissingPortHint).
std::string PortOpenFailureText(const std::string& device_path, int error_number,
                                const std::string& shown = {});

// Why the port `port_name` names cannot be opened now, as PortOpenFailureText says it
// ("cannot open /dev/ttyUSB0: Permission denied (...)"; on Windows "cannot open COM99:
// ...", the port as given), and in brackets what the name itself tells
// (platform::PortNameHint: on Linux, that COM3 is /dev/ttyS2 and not an adapter); empty
// when it opens. An open that succeeds is closed again at once: no break, nothing sent.
std::string PortOpenFailureReason(const std::string& port_name);

// The one owner of an open port: closes it when it goes (or at Close()), exactly once.
class PortGuard {
 public:
  explicit PortGuard(HANDLE port) : m_port(port) {}
  ~PortGuard() { Close(); }
  PortGuard(PortGuard&& other) noexcept : m_port(other.m_port) {
    other.m_port = INVALID_HANDLE_VALUE;
  }
  PortGuard& operator=(PortGuard&& other) noexcept {
    if (this != &other) {
      Close();
      m_port = other.m_port;
      other.m_port = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  PortGuard(const PortGuard&) = delete;
  PortGuard& operator=(const PortGuard&) = delete;
  HANDLE Get() const { return m_port; }
  bool IsOpen() const { return m_port != INVALID_HANDLE_VALUE; }
  void Close() {
    if (IsOpen()) platform::ClosePort(m_port);
    m_port = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE m_port;
};

// Every byte the next seven functions move goes into link.trace when there is one.

// Writes n bytes. True when the platform reports success.
bool PortWrite(const BridgeLink& link, const std::uint8_t* bytes, std::size_t n);

// One read of up to n bytes; stores a zero byte after them (buffer holds n + 1).
// Returns the count, 0 to n; a failed read counts as 0.
std::size_t PortReadOnce(const BridgeLink& link, std::uint8_t* buffer, std::size_t n);

// Gathers n bytes (1 to PATIENT_READ_MAX; more is taken as PATIENT_READ_MAX) in up
// to ten attempts, each followed by a 100 ms pause unless the total is reached.
// Returns the count gathered, 0 to n; no zero byte is added; bytes beyond n are never
// taken from the queue. A reply that never completes ends after about
// 10 x (n + 101) ms in either LinkTiming (link.timing says how the pauses are spent).
std::size_t PortReadPatient(const BridgeLink& link, std::uint8_t* buffer, std::size_t n);

// Takes whatever waits in the input queue and drops it, by reading it (so that the
// trace shows what was dropped): up to 16 reads of 100 bytes.
void DropInput(const BridgeLink& link);

// Discards whatever waits in the input queue at once (platform::PurgeInput), unread,
// and notes "input purged" in the trace: for a moment when no reply is due and a late
// one must not be taken for the next. Nothing to report; a refused purge is ignored.
void PurgeLinkInput(const BridgeLink& link);

// Writes `count` bytes (a command line or a frame), pauses 200 ms, makes one read
// of at most 100 bytes, and returns the reply text: one character per byte read,
// every byte below '0' shown as '.'. Empty when nothing came.
std::string AtExchange(const BridgeLink& link, const void* command, std::size_t count);

// Programs one page: trailer into bytes 256..259, the OP_PROGRAM_PAGE frame for
// (sector, page, 0), the 260-byte page block at once after it, then a patient read
// of 4 bytes into bytes 0..3 of the buffer. True when exactly "pass" came. Bytes
// 4..255 are left as they were. No retry, no pause of its own.
bool ProgramPage(const BridgeLink& link, std::uint8_t* page_buffer, std::uint8_t sector,
                 std::uint8_t page);
