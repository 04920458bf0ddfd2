// The wire trace: every byte the serial link writes to the bridge or reads from it,
// as text, one line per write or read, for a bug report.
//
// A line is
//     <ms> <dir> <count>  <hex bytes>  |<printable>|
// <ms>: milliseconds on the steady clock since the trace began, three decimals;
// <dir>: W (written to the bridge) or R (read from it); <count>: bytes in the line;
// the bytes in hex, then the same bytes with each outside 0x20..0x7E shown as '.'.
// A write the platform did not complete has " FAILED" after the last '|'. Lines that
// start with '#' are notes (the port opened, a break sent, queues purged; the input
// purged after the erase wait); reads that bring nothing are not written. The file begins with lines that start with "# " and
// carry no time: the header line, then what the front end tells of the run
// (TraceHeader: "# program: ", "# command line: ", "# port: ") and "# date: " (ISO 8601,
// UTC) and "# system: " (platform::SystemDescription), each on one line.
//
// The same lines can also be heard as a person reads them (OnReadableLine), with or
// without a file: one short line per write, read or note, with the seconds since the
// trace was made, e.g. "  0.212 > AT+FLASH=t", "  0.415 < AT+FLASH=t\r\r\n\r\nOK\r\n",
// "  1.020 > frame 02 00 01 00 program, sector 0 page 1" (read, erase all and leave
// likewise),
// "  1.020 > page block, sector 0 page 1 (260 bytes)", "  1.044 < 256 bytes, all FF";
// a block of bytes shows its first few.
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

// What the front end tells of the run at the top of a trace file; an empty field is left
// out. A line end in a field is written as a space: each field stays one line.
struct TraceHeader {
  std::string program;       // the program and its version: "tovraktool-cli 1.2.0"
  std::string command_line;  // the program's arguments as given, one line
  std::string port;          // the port the run was asked for
};

class WireTrace {
 public:
  WireTrace();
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
  // this header line), writes the header lines (`header` among them) and traces into it
  // from now on (a file open before is closed first). Anything else at `path` is left as
  // it is, and never waited for (a FIFO). Returns false, tracing nothing into a file,
  // unless it started; *why (if given) receives what happened, *error_number (if given)
  // the system's error code. The file's times count from here.
  bool Start(const std::string& path, const TraceHeader& header, int* error_number = nullptr,
             Started* why = nullptr);
  bool Start(const std::string& path, int* error_number = nullptr, Started* why = nullptr) {
    return Start(path, TraceHeader{}, error_number, why);
  }

  // Hands every line from now on, as a person reads it (see above, without a line end),
  // to `listener`, on the thread that moved the bytes, under the trace's lock: it must
  // not write to the trace, and must not wait (a writer that never blocks).
  void OnReadableLine(std::function<void(const std::string& line)> listener);

  // Called once, with the system's error code, when a line cannot be written and the
  // trace ends (on the thread that wrote the line, under the trace's lock: it must not
  // write to the trace).
  void OnWriteError(std::function<void(int error_number)> handler);

  // Whether lines are still written into a file (started, and the file took every line
  // so far).
  bool Active() const;

  // The link's hooks: one line each. Nothing when not active or n == 0 for a read.
  void Write(const std::uint8_t* bytes, std::size_t n, bool completed);
  void Read(const std::uint8_t* bytes, std::size_t n);
  void Note(std::string_view text);  // a '#' line

 private:
  Started Open(const std::string& path, const TraceHeader& header, int* error_number);
  void Emit(const std::string& line);  // under m_mutex
  void Tell(const std::string& text);  // under m_mutex: to the readable listener
  void Close();                        // under m_mutex

  mutable std::mutex m_mutex;
  std::FILE* m_file = nullptr;
  std::function<void(int)> m_onWriteError;
  std::function<void(const std::string&)> m_readable;
  std::chrono::steady_clock::time_point m_start;
  const std::chrono::steady_clock::time_point m_made;
  // The page block the last frame announced (a program frame), for its readable line.
  bool m_pageAnnounced = false;
  std::uint8_t m_announcedSector = 0;
  std::uint8_t m_announcedPage = 0;
};

// The text of one line without its time stamp and line end: "W 3  41 54 0D  |AT.|".
std::string FormatTraceBytes(char direction, const std::uint8_t* bytes, std::size_t n);

// The readable text of a write or a read, without time, direction or line end: the text
// of an AT line (its line end left out when it is written), the decoded fields of a
// frame, or the count and first bytes of a block ("256 bytes, all FF",
// "4 bytes: 01 02 03 04"). The readable line of every write and read but a page block,
// which is named by the frame before it.
std::string DescribeTraceBytes(char direction, const std::uint8_t* bytes, std::size_t n);
