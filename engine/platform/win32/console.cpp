// The standard streams on Windows, written with WriteFile so that a redraw reaches
// the console at once and in one piece.
#include <windows.h>

#include "engine/platform/console.h"

namespace platform {
namespace {

HANDLE HandleOf(OutputStream stream) {
  return GetStdHandle(stream == OutputStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(OutputStream stream) {
  // A console that redraws: the progress is drawn with the terminal sequences of
  // console.h's callers, which a console takes once asked to (Windows 10 and later).
  // A console that refuses them counts as none, so that no sequence shows as text.
  const HANDLE handle = HandleOf(stream);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WriteAll(OutputStream stream, std::string_view text) {
  const HANDLE handle = HandleOf(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = text.size() > 0x10000 ? 0x10000 : DWORD(text.size());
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

void LiveOutput::FlushAlwaysKept() {}

}  // namespace platform
