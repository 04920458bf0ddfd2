// The platform layer: the only place where the engine meets the operating system.
//
// A build for another system swaps the files in engine/platform/ and nothing else.
// Everything here is synchronous, throws nothing and reports failure as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// An open serial device; on POSIX the file descriptor. -1 means "none open".
using PortHandle = int;
inline constexpr PortHandle kNoPort = -1;

// How an operator's port name names a device:
//   "COMn" (n >= 1, decimal)  -> /dev/ttyS(n-1)
//   a name containing '/'     -> that path, as given
//   any other name            -> /dev/<name>   (e.g. "ttyUSB0" -> /dev/ttyUSB0)
// Names that fit none of these (empty, "COM0", "COMx") still map by the last rule,
// so that opening them fails like opening any missing device.
std::string DevicePathForPortName(const std::string& port_name);

// Opens the device for reading and writing as its one user: not a controlling
// terminal, close-on-exec, non-blocking, then flock(LOCK_EX|LOCK_NB) and TIOCEXCL.
// Returns kNoPort on any failure (missing device, held by another opener, no right),
// with nothing left open; *error_number (if given) receives errno of the failing step.
PortHandle OpenExclusive(const std::string& device_path, int* error_number = nullptr);

// Applies 115200 baud, 8N1, raw 8-bit transfer both ways (no translation, no echo,
// no canonical mode, no signals, no XON/XOFF), CLOCAL|CREAD; hardware flow control
// stays as the device had it. Returns false when the device refuses (e.g. not a tty).
bool ConfigureLine(PortHandle port);

// Reads up to n bytes with the fixed port timeouts: returns as soon as n bytes are
// there; once a first byte has arrived, also when more than 1 ms passes without the
// next; at the latest n + 1 ms after the call began. Returns the count (0 to n); a
// failed read counts as 0. Retries on EINTR.
std::size_t ReadWithTimeouts(PortHandle port, std::uint8_t* buffer, std::size_t n);

// Writes n bytes, ending at the latest n + 1 ms after the call began. Returns true
// when all n bytes were handed to the device in time.
bool WriteWithTimeout(PortHandle port, const std::uint8_t* bytes, std::size_t n);

// Waits until at least `count` bytes are waiting in the input queue or `timeout_ms`
// has passed; returns true in the first case. Takes nothing from the queue.
bool WaitForInput(PortHandle port, std::size_t count, int timeout_ms);

// Number of bytes waiting in the input queue (0 on failure).
std::size_t InputQueued(PortHandle port);

void BreakPulse(PortHandle port);   // break on, at once off; outcome ignored
void PurgeInput(PortHandle port);   // discard waiting input; outcome ignored
void PurgeOutput(PortHandle port);  // discard waiting output; outcome ignored
void ClosePort(PortHandle port);    // releases lock, TIOCEXCL and descriptor; kNoPort ignored

// ---- Files -----------------------------------------------------------------------
// Opens `path` for binary reading when it is a regular file; nullptr otherwise
// (missing, no right, directory, device, FIFO). Never waits in the open.
std::FILE* OpenRegularFileForReading(const std::string& path);

// True when something (a file, a folder, a dangling link) has that name.
bool PathExists(const std::string& path);

enum class ExistingFile { Keep, Replace };

// A new file written beside `final_path` that disappears unless Commit() moved it
// into place, so that the final path holds either its old contents or the whole new
// file, never half of it. Failures are false; Error() gives their errno.
class FileBeside {
 public:
  explicit FileBeside(const std::string& final_path);  // creates the file; see IsOpen()
  ~FileBeside();                                       // removes it unless committed
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  int Error() const { return m_error; }
  bool Write(const std::uint8_t* bytes, std::size_t n);
  // Durable contents, the permissions of a new file (or of the file it replaces),
  // then the move; with ExistingFile::Keep never over a file that appeared meanwhile.
  bool Commit(ExistingFile existing);

 private:
  bool Fail();
  std::string m_final;
  std::string m_path;
  int m_fd = -1;
  int m_error = 0;
};

// ---- Time ------------------------------------------------------------------------
std::int64_t MonotonicMs();           // steady clock, milliseconds
std::int64_t WallSeconds();           // calendar clock, whole seconds
void SleepMs(std::int64_t ms);        // blocks the calling thread, real time

}  // namespace platform
