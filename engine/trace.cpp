// The wire trace. Lines are built in memory and handed to the C library's stream
// whole, then flushed: a run that ends badly (a killed process) still leaves every
// line that came before, which is what a bug report needs. One short write per
// exchange costs microseconds against the milliseconds each exchange takes on the line.
#include "engine/trace.h"

#include <algorithm>
#include <cerrno>

#include "engine/platform/errors.h"
#include "engine/platform/files.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr char UNPRINTABLE = '.';
constexpr std::uint8_t FIRST_PRINTABLE = 0x20;
constexpr std::uint8_t LAST_PRINTABLE = 0x7E;
constexpr char FAILED_MARK[] = " FAILED";
constexpr char HEADER[] =
    "# tovraktool wire trace: ms since start, W written to the bridge / R read from it, "
    "byte count, hex, |printable|\n";
// How every trace begins ("# tovraktool wire trace:"), whatever its header says after
// it: what tells an earlier trace, which a new one may replace, from any other file.
constexpr std::size_t MARK_LENGTH = std::string_view(HEADER).find(':') + 1;

}  // namespace

WireTrace::~WireTrace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Close();
}

void WireTrace::Close() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

namespace {

// Whether the regular file at `path` begins as a wire trace does.
bool IsWireTrace(const std::string& path) {
  std::FILE* file = platform::OpenRegularFileForReading(path);
  if (!file) return false;
  char start[MARK_LENGTH] = {};
  const std::size_t got = std::fread(start, 1, sizeof start, file);
  std::fclose(file);
  return got == sizeof start && std::equal(start, start + sizeof start, HEADER);
}

}  // namespace

bool WireTrace::Start(const std::string& path, int* error_number, Started* why) {
  const Started started = Open(path, error_number);
  if (why) *why = started;
  return started == Started::Yes;
}

WireTrace::Started WireTrace::Open(const std::string& path, int* error_number) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Close();
  if (error_number) *error_number = 0;
  // As a backup is written: a name that is no regular file is never written through,
  // and an existing file is replaced only when it is what this writes, a trace.
  switch (platform::KindOfPath(path)) {
    case platform::PathKind::Other:
      return Started::NoRegularFile;
    case platform::PathKind::RegularFile:
      if (!IsWireTrace(path)) return Started::NotATrace;
      break;
    case platform::PathKind::Missing:
      break;
  }
  int code = 0;
  std::FILE* file = platform::OpenRegularFileForWritingNoLink(path, &code);
  if (!file) {
    if (error_number) *error_number = code;
    // Something that is no regular file took the name since the look.
    return platform::KindOfPath(path) == platform::PathKind::Other ? Started::NoRegularFile
                                                                   : Started::Failed;
  }
  errno = 0;
  if (std::fputs(HEADER, file) < 0 || std::fflush(file) != 0) {
    if (error_number) *error_number = platform::LastErrorCode();
    std::fclose(file);
    return Started::Failed;
  }
  m_file = file;
  m_start = std::chrono::steady_clock::now();
  return Started::Yes;
}

void WireTrace::OnWriteError(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_onWriteError = std::move(handler);
}

bool WireTrace::Active() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_file != nullptr;
}

// A stream that failed is closed and the trace ends.
void WireTrace::Emit(const std::string& line) {
  if (!m_file) return;
  const auto elapsed = std::chrono::steady_clock::now() - m_start;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%10.3f ", ms);
  const std::string whole = stamp + line + "\n";
  errno = 0;
  if (std::fwrite(whole.data(), 1, whole.size(), m_file) != whole.size() ||
      std::fflush(m_file) != 0) {
    const int error_number = platform::LastErrorCode();
    Close();
    if (m_onWriteError) m_onWriteError(error_number);
  }
}

void WireTrace::Write(const std::uint8_t* bytes, std::size_t n, bool completed) {
  if (bytes == nullptr) return;
  std::string line = FormatTraceBytes('W', bytes, n);
  if (!completed) line += FAILED_MARK;
  std::lock_guard<std::mutex> lock(m_mutex);
  Emit(line);
}

void WireTrace::Read(const std::uint8_t* bytes, std::size_t n) {
  if (bytes == nullptr || n == 0) return;
  const std::string line = FormatTraceBytes('R', bytes, n);
  std::lock_guard<std::mutex> lock(m_mutex);
  Emit(line);
}

void WireTrace::Note(std::string_view text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Emit("# " + std::string(text));
}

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

