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
// never fails a run: a trace file that cannot be written any more is given up, the
// run goes on. The lines may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tovrak {

class WireTrace {
 public:
  WireTrace() = default;
  ~WireTrace();  // writes what is buffered and closes the file
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  // Creates (or empties) the file at `path`, writes the header line and traces into
  // it from now on (a file open before is closed first). Returns false, tracing
  // nothing, when the file cannot be opened; *error_number (if given) receives the
  // platform's error code (platform/errors.h).
  bool Start(const std::string& path, int* error_number = nullptr);

  // Whether lines are still written (started, and the file took every line so far).
  bool Active() const;

  // The link's hooks: one line each. Nothing when not active or n == 0 for a read.
  void Write(const std::uint8_t* bytes, std::size_t n, bool completed);
  void Read(const std::uint8_t* bytes, std::size_t n);
  void Note(std::string_view text);  // a '#' line

 private:
  void Emit(const std::string& line);  // under m_mutex
  void Close();                        // under m_mutex

  mutable std::mutex m_mutex;
  std::FILE* m_file = nullptr;
  std::chrono::steady_clock::time_point m_start;
};

// The text of one line without its time stamp and line end: "W 3  41 54 0D  |AT.|".
std::string FormatTraceBytes(char direction, const std::uint8_t* bytes, std::size_t n);

}  // namespace tovrak
