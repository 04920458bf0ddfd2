// The standard streams on Windows, written straight through so that a redraw reaches
// the console at once and in one piece.
//
// A console takes text as UTF-16 (WriteConsoleW): bytes written to it would be read in
// its output code page, which shows a UTF-8 name as mojibake. A stream that is not a
// console (a file, a pipe) gets the program's UTF-8 as it is.
#include <windows.h>

#include <mutex>
#include <string>

#include "engine/platform/console.h"
#include "engine/platform/win32/wide_text.h"

namespace platform {
namespace {

// The largest piece handed to one WriteFile or WriteConsoleW.
constexpr std::size_t WRITE_PIECE = 0x10000;
// A sequence that changes nothing on a console that takes the terminal sequences and
// moves the cursor by its length on one that shows them as text.
constexpr wchar_t PROBE_SEQUENCE[] = L"\x1b[0m";
constexpr DWORD PROBE_LENGTH = sizeof PROBE_SEQUENCE / sizeof PROBE_SEQUENCE[0] - 1;

HANDLE HandleOf(OutputStream stream) {
  return GetStdHandle(stream == OutputStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

bool SameCell(const COORD& a, const COORD& b) { return a.X == b.X && a.Y == b.Y; }

// Whether the console `handle` carries out the terminal sequences the live progress is
// drawn with. Asked for, they are taken by the console of Windows 10 and later; an older
// console refuses the mode, and one that accepts the mode and still shows the sequences
// as text (Wine's) is found out by a sequence that changes nothing where it is carried
// out. What such a console showed is wiped again, and its mode put back.
bool TakesTerminalSequences(HANDLE handle) {
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return false;
  const DWORD wanted = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  if (!SetConsoleMode(handle, wanted)) return false;
  CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
  DWORD written = 0;
  if (!GetConsoleScreenBufferInfo(handle, &before) ||
      !WriteConsoleW(handle, PROBE_SEQUENCE, PROBE_LENGTH, &written, nullptr) ||
      !GetConsoleScreenBufferInfo(handle, &after)) {
    (void)SetConsoleMode(handle, mode);
    return false;
  }
  if (SameCell(before.dwCursorPosition, after.dwCursorPosition)) return true;
  DWORD wiped = 0;
  (void)FillConsoleOutputCharacterW(handle, L' ', PROBE_LENGTH, before.dwCursorPosition, &wiped);
  (void)FillConsoleOutputAttribute(handle, before.wAttributes, PROBE_LENGTH,
                                   before.dwCursorPosition, &wiped);
  (void)SetConsoleCursorPosition(handle, before.dwCursorPosition);
  (void)SetConsoleMode(handle, mode);
  return false;
}

// What each stream still holds of a UTF-8 sequence that a write ended inside: it goes
// out with the next write, as one character.
struct Pending {
  std::mutex mutex;
  std::string out;
  std::string err;
};

Pending& PendingBytes() {
  static Pending pending;
  return pending;
}

// The length of the end of `text` that is the start of a UTF-8 sequence still missing
// bytes (0 when `text` ends on a whole character).
std::size_t IncompleteTail(std::string_view text) {
  std::size_t continuation = 0;
  for (std::size_t i = text.size(); i > 0 && continuation < 4; --i) {
    const auto byte = static_cast<unsigned char>(text[i - 1]);
    if ((byte & 0xC0) == 0x80) {
      ++continuation;
      continue;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > continuation + 1 ? continuation + 1 : 0;
  }
  return 0;
}

void WriteToConsole(HANDLE handle, OutputStream stream, std::string_view text) {
  Pending& pending = PendingBytes();
  std::string whole;
  {
    std::lock_guard<std::mutex> lock(pending.mutex);
    std::string& kept = stream == OutputStream::Out ? pending.out : pending.err;
    whole = std::move(kept);
    whole += text;
    const std::size_t tail = IncompleteTail(whole);
    kept = whole.substr(whole.size() - tail);
    whole.resize(whole.size() - tail);
  }
  std::wstring wide = win32::Utf16(whole);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    std::size_t piece = rest.size() > WRITE_PIECE ? WRITE_PIECE : rest.size();
    // Never half of a surrogate pair.
    if (piece < rest.size() && rest[piece] >= 0xDC00 && rest[piece] <= 0xDFFF) --piece;
    if (!WriteConsoleW(handle, rest.data(), DWORD(piece), &written, nullptr) || written == 0)
      return;
    rest.remove_prefix(written);
  }
}

}  // namespace

bool IsTerminal(OutputStream stream) {
  // A console that redraws: the progress is drawn with the terminal sequences of
  // console.h's callers. A console that does not carry them out counts as none, so
  // that no sequence shows as text; the callers then write plain lines. Asked once per
  // stream: the probe writes to the console.
  static std::mutex asked_mutex;
  static int answers[2] = {-1, -1};
  const int index = stream == OutputStream::Out ? 0 : 1;
  std::lock_guard<std::mutex> lock(asked_mutex);
  if (answers[index] < 0) {
    const HANDLE handle = HandleOf(stream);
    answers[index] = IsConsole(handle) && TakesTerminalSequences(handle) ? 1 : 0;
  }
  return answers[index] == 1;
}

void WriteAll(OutputStream stream, std::string_view text) {
  const HANDLE handle = HandleOf(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  if (IsConsole(handle)) {
    WriteToConsole(handle, stream, text);
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = text.size() > WRITE_PIECE ? DWORD(WRITE_PIECE) : DWORD(text.size());
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// A console takes what is written at once; the stream is written straight through.
struct LiveOutput::State {
  OutputStream stream;
};

LiveOutput::LiveOutput(OutputStream stream) : m_state(std::make_unique<State>(State{stream})) {}

LiveOutput::~LiveOutput() = default;

void LiveOutput::Write(std::string_view text, Keep) { WriteAll(m_state->stream, text); }

void LiveOutput::Flush(int) {}

// Written at once above: nothing is kept, nothing dropped.
void LiveOutput::FlushAlwaysKept(int) {}

std::size_t LiveOutput::TakeDroppedLines() { return 0; }

}  // namespace platform
