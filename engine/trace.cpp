// The wire trace. Lines are built in memory and handed to the C library's stream
// whole, then flushed: a run that ends badly (a killed process) still leaves every
// line that came before, which is what a bug report needs. One short write per
// exchange costs microseconds against the milliseconds each exchange takes on the line.
#include "engine/trace.h"

#include <algorithm>
#include <cerrno>

#include "engine/constants.h"
#include "engine/frames.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
#include "engine/platform/system.h"

using namespace tovrak;

namespace {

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
// A block's readable line shows this many of its bytes.
constexpr std::size_t SHOWN_BYTES = 8;

// "2026-12-22T12:46:56Z"
std::string UtcNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return text;
}

// One header line: "# name: value\n", the value kept on its line.
std::string HeaderLine(std::string_view name, std::string value) {
  std::replace(value.begin(), value.end(), '\n', ' ');
  std::replace(value.begin(), value.end(), '\r', ' ');
  return "# " + std::string(name) + ": " + value + "\n";
}

std::string HeaderText(const TraceHeader& header) {
  std::string text = HEADER;
  if (!header.program.empty()) text += HeaderLine("program", header.program);
  if (!header.command_line.empty()) text += HeaderLine("command line", header.command_line);
  text += HeaderLine("date", UtcNow());
  if (!header.port.empty()) text += HeaderLine("port", header.port);
  text += HeaderLine("system", platform::SystemDescription());
  return text;
}

}  // namespace

WireTrace::WireTrace() : m_start(std::chrono::steady_clock::now()), m_made(m_start) {}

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

bool WireTrace::Start(const std::string& path, const TraceHeader& header, int* error_number,
                      Started* why) {
  const Started started = Open(path, header, error_number);
  if (why) *why = started;
  return started == Started::Yes;
}

WireTrace::Started WireTrace::Open(const std::string& path, const TraceHeader& header,
                                   int* error_number) {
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
  if (std::fputs(HeaderText(header).c_str(), file) < 0 || std::fflush(file) != 0) {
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

void WireTrace::OnReadableLine(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readable = std::move(listener);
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

namespace {

const char* OpcodeName(std::uint8_t opcode) {
  switch (opcode) {
    case OP_PROGRAM_PAGE: return "program";
    case OP_READ_PAGE: return "read";
    case OP_ERASE_ALL: return "erase all";
    case OP_LEAVE: return "leave";
    default: return nullptr;
  }
}

std::string FrameText(const FrameValues& frame) {
  std::string text = "frame";
  for (const std::uint8_t value : {frame.opcode, frame.high, frame.middle, frame.low}) {
    text += ' ';
    text += HEX_DIGITS[value >> 4];
    text += HEX_DIGITS[value & 0x0F];
  }
  const char* name = OpcodeName(frame.opcode);
  if (name == nullptr) return text;
  text += ' ';
  text += name;
  if (frame.opcode == OP_PROGRAM_PAGE || frame.opcode == OP_READ_PAGE || frame.opcode == OP_LEAVE) {
    text += ", sector " + std::to_string(frame.high) + " page " + std::to_string(frame.middle);
  }
  return text;
}

// Printable bytes with CR, LF and TAB among them: what an AT line and its answer are.
bool IsText(const std::uint8_t* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) {
    return (b >= FIRST_PRINTABLE && b <= LAST_PRINTABLE) || b == '\r' || b == '\n' || b == '\t';
  });
}

std::string EscapedText(const std::uint8_t* bytes, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    switch (bytes[i]) {
      case '\r': text += "\\r"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '\\': text += "\\\\"; break;
      default: text += char(bytes[i]);
    }
  }
  return text;
}

std::string BlockText(const std::uint8_t* bytes, std::size_t n) {
  std::string text = std::to_string(n) + (n == 1 ? " byte" : " bytes");
  const auto hex = [](std::uint8_t b) { return std::string{HEX_DIGITS[b >> 4], HEX_DIGITS[b & 0x0F]}; };
  if (n > 1 && std::all_of(bytes, bytes + n, [&](std::uint8_t b) { return b == bytes[0]; }))
    return text + ", all " + hex(bytes[0]);
  text += ':';
  for (std::size_t i = 0; i < std::min(n, SHOWN_BYTES); ++i) text += " " + hex(bytes[i]);
  if (n > SHOWN_BYTES) text += " ...";
  return text;
}

}  // namespace

void WireTrace::Tell(const std::string& text) {
  if (!m_readable) return;
  const auto elapsed = std::chrono::steady_clock::now() - m_made;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%7.3f ", std::chrono::duration<double>(elapsed).count());
  m_readable(stamp + text);
}

void WireTrace::Write(const std::uint8_t* bytes, std::size_t n, bool completed) {
  if (bytes == nullptr) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file) {
    std::string line = FormatTraceBytes('W', bytes, n);
    if (!completed) line += FAILED_MARK;
    Emit(line);
  }
  // A page block is named by the program frame just before it; any other write ends
  // what that frame announced.
  const bool page_block = m_pageAnnounced && n == PAGE_BLOCK_SIZE;
  m_pageAnnounced = false;
  if (!m_readable) return;
  std::string text = "> ";
  if (page_block) {
    text += "page block, sector " + std::to_string(m_announcedSector) + " page " +
            std::to_string(m_announcedPage) + " (" + std::to_string(n) + " bytes)";
  } else {
    text += DescribeTraceBytes('W', bytes, n);
  }
  if (!completed) text += FAILED_MARK;
  Tell(text);
  if (FrameValues frame{}; DecodeFrame(bytes, n, &frame)) {
    m_pageAnnounced = frame.opcode == OP_PROGRAM_PAGE;
    m_announcedSector = frame.high;
    m_announcedPage = frame.middle;
  }
}

void WireTrace::Read(const std::uint8_t* bytes, std::size_t n) {
  if (bytes == nullptr || n == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file) Emit(FormatTraceBytes('R', bytes, n));
  if (m_readable) Tell("< " + DescribeTraceBytes('R', bytes, n));
}

void WireTrace::Note(std::string_view text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string line = "# " + std::string(text);
  Emit(line);
  Tell(line);
}

std::string DescribeTraceBytes(char direction, const std::uint8_t* bytes, std::size_t n) {
  if (FrameValues frame{}; DecodeFrame(bytes, n, &frame)) return FrameText(frame);
  if (n > 0 && IsText(bytes, n)) {
    std::size_t shown = n;
    // An AT line ends in CR LF; the line end of an answer is part of what it says.
    if (direction == 'W')
      while (shown > 0 && (bytes[shown - 1] == '\r' || bytes[shown - 1] == '\n')) --shown;
    if (shown > 0) return EscapedText(bytes, shown);
  }
  return BlockText(bytes, n);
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

