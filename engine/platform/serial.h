// The serial line to the bridge: naming, opening, setting up, moving bytes.
//
// Everything here is synchronous, throws nothing and reports failure as a value.
// Error codes are the system's own (errno on POSIX, GetLastError() on Windows); see
// errors.h for what they mean to an operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/platform/handle.h"

namespace platform {

// How an operator's port name names a device. A COM name may end in the colon of the
// old device syntax ("COM7:" is COM7, on every system). On Windows every name goes into
// the device namespace, so that COM10 and above open too ("COM12" -> \\.\COM12; a name
// already starting with \\.\ as given). On POSIX:
//   "COMn" (n >= 1, decimal; COM in either case, "com1" too)  -> /dev/ttyS(n-1)
//   a name containing '/'     -> that path, as given
//   any other name            -> /dev/<name>   (e.g. "ttyUSB0" -> /dev/ttyUSB0)
// Names that fit none of these (empty, "COM0", "COMx") still map by the last rule,
// so that opening them fails like opening any missing device.
std::string DevicePathForPortName(const std::string& port_name);

// The name a message tells an operator's port by: on Windows the port as it was given
// ("COM99", never the device namespace's "\\.\COM99"; "COM7:" as "COM7"), on POSIX the
// device path it names (COM1 is /dev/ttyS0 there, which the message must say).
std::string PortNameInMessages(const std::string& port_name);

// Opens the device for reading and writing as its one user (on POSIX: not a
// controlling terminal, close-on-exec, non-blocking, then flock(LOCK_EX|LOCK_NB) and
// TIOCEXCL). A terminal that another process holds open (port_users.h) counts as held
// by another opener, whether or not that process took a lock. Returns
// INVALID_HANDLE_VALUE on any failure (missing device, held by another opener, no
// right), with nothing left open; *error_number (if given) receives the error code of
// the failing step.
//
// An open can block in the system (a Bluetooth port looking for its peer, a driver that
// hangs). While it waits, `abandon` (if given) is asked every OPEN_LOOK_MS whether the
// caller still wants the port, first after one such wait (an open that does not block
// is never given up); once it says true the call returns at once with
// INVALID_HANDLE_VALUE and the error code OPEN_ABANDONED (errors.h), and a handle the
// system gives later is closed when it comes. On POSIX the open never blocks
// (O_NONBLOCK) and `abandon` is never asked; on Windows the open runs on a helper thread
// that the caller stops waiting for.
using OpenAbandon = std::function<bool()>;
inline constexpr int OPEN_LOOK_MS = 20;
HANDLE OpenExclusive(const std::string& device_path, int* error_number = nullptr,
                     const OpenAbandon& abandon = {});

// Applies 115200 baud, 8N1, raw 8-bit transfer both ways (no translation, no echo,
// no canonical mode, no signals, no XON/XOFF, no hardware flow control), local line,
// receiver on (on Windows null stripping goes too). Hang-up on close (HUPCL) stays as
// the device had it. The settings found (on Windows the DCB and the timeouts) are kept,
// and ClosePort puts them back.
// Returns false when the device refuses (e.g. not a serial device); the error code is
// then the system's last error.
bool ConfigureLine(HANDLE port);

// Reads up to n bytes with the fixed port timeouts: returns once n bytes are there;
// once a first byte has arrived, also when the line has gone quiet (no new byte for
// 1 ms, the interval timeout); at the latest n + 1 ms after the call began. On POSIX,
// after a first byte the read sleeps for the line time of the bytes still missing
// (10 bits a byte at LINE_BAUD, 86.8 us; at least 50 us) rather than wake for every
// chunk, so that a page on its way costs a few wake-ups: the n bytes, and the quiet,
// are seen at the look that ends such a sleep. On Windows the driver's timeouts end it.
// Returns the count (0 to n); a failed read counts as 0. An interrupted wait goes on.
std::size_t ReadWithTimeouts(HANDLE port, std::uint8_t* buffer, std::size_t n);

// Writes n bytes, ending at the latest n + 1 ms after the call began. Returns true
// when all n bytes were handed to the device in time.
bool WriteWithTimeout(HANDLE port, const std::uint8_t* bytes, std::size_t n);

// Waits until at least `count` bytes are waiting in the input queue or `timeout_ms`
// has passed; returns true in the first case. Takes nothing from the queue. It looks
// again after the line time of the bytes still missing (86.8 us each; at least 50 us
// on POSIX, where poll() wakes it at a first byte; whole milliseconds of Sleep, at
// least one, on Windows; at most what is left of the timeout), so it sees the count at
// most one such interval after it was reached.
bool WaitForInput(HANDLE port, std::size_t count, int timeout_ms);

// Number of bytes waiting in the input queue (0 on failure).
std::size_t InputQueued(HANDLE port);

// True when the device behind an open port has gone: the line was hung up (a USB
// adapter pulled out, the other side of a pseudo-terminal closed) and nothing will
// pass it again. Takes nothing from the queues; false for a line that is merely quiet.
bool LineGone(HANDLE port);

// Sets the modem lines DTR and RTS together, in one request (Linux TIOCMSET, Windows
// one SetCommState with the DCB's fDtrControl and fRtsControl given explicitly); true
// is asserted. On a bridge board the two drive the ESP8266's EN and GPIO0 through the
// usual auto-reset circuit: the chip runs while both are equal, RTS alone holds it in
// reset, and a reset released with DTR alone boots its ROM loader; setting the lines
// one after the other could pass through such a state. Returns false when the device
// has no modem lines (a pseudo-terminal) or refuses them; the lines are then as they
// were.
bool SetModemLines(HANDLE port, bool dtr, bool rts);

// What a USB serial adapter adds to every answer: it sends what it received in USB
// packets, when 62 bytes wait or when its latency timer ticks (FTDI's default 16 ms).
struct LineLatency {
  int timer_ms = -1;         // the adapter's latency timer as the system shows it; -1: unknown
  bool low_latency = false;  // the driver took the request for low latency
};

// Asks the driver for low latency (Linux: ASYNC_LOW_LATENCY through TIOCSSERIAL, which
// usb-serial drivers allow an unprivileged user and which sets an FTDI adapter's timer
// to 1 ms; a pseudo-terminal refuses it, which is no error), then reads the adapter's
// latency timer where the system shows it (Linux:
// /sys/bus/usb-serial/devices/<tty>/latency_timer; Windows: the FTDI driver's
// LatencyTimer value among the device's parameters). ClosePort puts back the flags
// found. Never fails: what cannot be done or read is left at its LineLatency default.
LineLatency LowerLatency(HANDLE port, const std::string& device_path);

// One line, without a line end, telling an operator how to lower the latency timer of
// the adapter behind `device_path` to 1 ms (the sysfs file on Linux; Device Manager,
// Port Settings, Advanced, Latency Timer on Windows).
std::string LatencyTimerHint(const std::string& device_path);

void BreakPulse(HANDLE port);   // break on, at once off; outcome ignored
void PurgeInput(HANDLE port);   // discard waiting input; outcome ignored
void PurgeOutput(HANDLE port);  // discard waiting output; outcome ignored
// Drops DTR and RTS together (SetModemLines(port, false, false)), puts back the line
// settings ConfigureLine and the low-latency flags LowerLatency found (the modem lines
// stay dropped); then releases the port as it was found. INVALID_HANDLE_VALUE ignored.
// Every port the engine opens is closed here.
void ClosePort(HANDLE port);

}  // namespace platform
