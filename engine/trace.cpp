// The wire trace. Lines are built in memory and handed to the C library's stream
// whole, then flushed: a run that ends badly (a killed process) still leaves every
// line that came before, which is what a bug report needs. One short write per
// exchange costs microseconds against the milliseconds each exchange takes on the line.
#include "engine/trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace tovrak {
namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr char UNPRINTABLE = '.';
constexpr std::uint8_t FIRST_PRINTABLE = 0x20;
constexpr std::uint8_t LAST_PRINTABLE = 0x7E;
constexpr char FAILED_MARK[] = " FAILED";
constexpr char HEADER[] =
    "# tovraktool wire trace: ms since start, W written to the bridge / R read from it, "
    "byte count, hex, |printable|\n";

struct Trace {
  std::mutex mutex;
  std::FILE* file = nullptr;
  std::chrono::steady_clock::time_point start;
};

Trace& TheTrace() {
  static Trace trace;
  return trace;
}

// Read without the lock on every link call; the lock is taken only when tracing.
std::atomic<bool> g_traceActive{false};

std::string TimeStamp(const Trace& trace) {
  const auto elapsed = std::chrono::steady_clock::now() - trace.start;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  char text[32];
  std::snprintf(text, sizeof text, "%10.3f ", ms);
  return text;
}

// Under the lock. A stream that failed is closed and the trace ends.
void EmitLine(Trace& trace, const std::string& line) {
  if (!trace.file) return;
  const std::string whole = TimeStamp(trace) + line + "\n";
  if (std::fwrite(whole.data(), 1, whole.size(), trace.file) != whole.size() ||
      std::fflush(trace.file) != 0) {
    std::fclose(trace.file);
    trace.file = nullptr;
    g_traceActive.store(false);
  }
}

}  // namespace

bool StartWireTrace(const std::string& path, int* error_number) {
  StopWireTrace();
  Trace& trace = TheTrace();
  std::lock_guard<std::mutex> lock(trace.mutex);
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    if (error_number) *error_number = errno;
    return false;
  }
  trace.file = file;
  trace.start = std::chrono::steady_clock::now();
  if (std::fputs(HEADER, file) < 0 || std::fflush(file) != 0) {
    if (error_number) *error_number = errno;
    std::fclose(file);
    trace.file = nullptr;
    return false;
  }
  if (error_number) *error_number = 0;
  g_traceActive.store(true);
  return true;
}

void StopWireTrace() {
  Trace& trace = TheTrace();
  std::lock_guard<std::mutex> lock(trace.mutex);
  g_traceActive.store(false);
  if (trace.file) std::fclose(trace.file);
  trace.file = nullptr;
}

bool WireTraceActive() { return g_traceActive.load(std::memory_order_relaxed); }

std::string FormatTraceBytes(char direction, const std::uint8_t* bytes, std::size_t n) {
  std::string line;
  line.reserve(16 + 4 * n);
  line += direction;
  line += ' ';
  line += std::to_string(n);
  line += ' ';
  for (std::size_t i = 0; i < n; ++i) {
    line += ' ';
    line += HEX_DIGITS[bytes[i] >> 4];
    line += HEX_DIGITS[bytes[i] & 0x0F];
  }
  line += "  |";
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    line += (b >= FIRST_PRINTABLE && b <= LAST_PRINTABLE) ? char(b) : UNPRINTABLE;
  }
  line += '|';
  return line;
}

void TraceWrite(const std::uint8_t* bytes, std::size_t n, bool completed) {
  if (!WireTraceActive() || bytes == nullptr) return;
  std::string line = FormatTraceBytes('W', bytes, n);
  if (!completed) line += FAILED_MARK;
  Trace& trace = TheTrace();
  std::lock_guard<std::mutex> lock(trace.mutex);
  EmitLine(trace, line);
}

void TraceRead(const std::uint8_t* bytes, std::size_t n) {
  if (!WireTraceActive() || bytes == nullptr || n == 0) return;
  const std::string line = FormatTraceBytes('R', bytes, n);
  Trace& trace = TheTrace();
  std::lock_guard<std::mutex> lock(trace.mutex);
  EmitLine(trace, line);
}

void TraceNote(std::string_view text) {
  if (!WireTraceActive()) return;
  Trace& trace = TheTrace();
  std::lock_guard<std::mutex> lock(trace.mutex);
  EmitLine(trace, "# " + std::string(text));
}

}  // namespace tovrak
