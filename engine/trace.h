// The wire trace: every byte the serial link writes to the bridge or reads from it,
// as text, one line per write or read, for a bug report.
//
// A line is
//     <ms> <dir> <count>  <hex bytes>  |<printable>|
// <ms>: milliseconds on the steady clock since the trace began, three decimals;
// <dir>: W (written to the bridge) or R (read from it); <count>: bytes in the line;
// the bytes in hex, then the same bytes with each outside 0x20..0x7E shown as '.'.
// A write the platform did not complete has " FAILED" after the last '|'. Lines that
// start with '#' are notes (the port opened, a break sent, queues purged); reads that
// bring nothing are not written.
//
// A WireTrace is owned by the front end that asked for it and handed to the runs in
// their RunRequest; the link writes into it through BridgeLink::trace. Writing a line
// never fails a run: a trace file that cannot be written any more (a full disk) is
// given up, the owner's OnWriteError hears of it once, and the run goes on. The lines
// may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

class WireTrace {
 public:
  WireTrace() = default;
  ~WireTrace();  // writes what is buffered and closes the file
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  enum class Started {
    Yes,
    NoRegularFile,  // a symlink, a device, a FIFO or a folder has the name
    NotATrace,      // a file that is no wire trace has the name: it is not replaced
    Failed,         // the system refused (see *error_number)
  };

  // Creates the file at `path`, or replaces a wire trace there (a file that begins with
  // this header line), writes the header line and traces into it from now on (a file
  // open before is closed first). Anything else at `path` is left as it is, and never
  // waited for (a FIFO). Returns false, tracing nothing, unless it started; *why (if
  // given) receives what happened, *error_number (if given) the system's error code.
  bool Start(const std::string& path, int* error_number = nullptr, Started* why = nullptr);

  // Called once, with the system's error code, when a line cannot be written and the
  // trace ends (on the thread that wrote the line, under the trace's lock: it must not
  // write to the trace).
  void OnWriteError(std::function<void(int error_number)> handler);

  // Whether lines are still written (started, and the file took every line so far).
  bool Active() const;

  // The link's hooks: one line each. Nothing when not active or n == 0 for a read.
  void Write(const std::uint8_t* bytes, std::size_t n, bool completed);
  void Read(const std::uint8_t* bytes, std::size_t n);
  void Note(std::string_view text);  // a '#' line

 private:
  Started Open(const std::string& path, int* error_number);
  void Emit(const std::string& line);  // under m_mutex
  void Close();                        // under m_mutex

  mutable std::mutex m_mutex;
  std::FILE* m_file = nullptr;
  std::function<void(int)> m_onWriteError;
  std::chrono::steady_clock::time_point m_start;
};

// The text of one line without its time stamp and line end: "W 3  41 54 0D  |AT.|".
std::string FormatTraceBytes(char direction, const std::uint8_t* bytes, std::size_t n);
