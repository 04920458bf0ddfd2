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
// Process-wide; start it before a run begins and stop it after the run has ended.
// Writing a line never fails a run: a trace file that cannot be written any more is
// given up, the run goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrak {

// Creates (or empties) the file at `path` and traces into it from now on. Returns
// false, tracing nothing, when the file cannot be opened; *error_number (if given)
// receives the system's error code.
bool StartWireTrace(const std::string& path, int* error_number = nullptr);

// Writes what is buffered and closes the file; nothing when no trace runs.
void StopWireTrace();

bool WireTraceActive();

// The link's hooks: one line each. Nothing when no trace runs or n == 0 for a read.
void TraceWrite(const std::uint8_t* bytes, std::size_t n, bool completed);
void TraceRead(const std::uint8_t* bytes, std::size_t n);
void TraceNote(std::string_view text);  // a '#' line

// The text of one line without its time stamp and line end: "W 3  41 54 0D  |AT.|".
std::string FormatTraceBytes(char direction, const std::uint8_t* bytes, std::size_t n);

}  // namespace tovrak
