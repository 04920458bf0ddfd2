#include "cli/console_out.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

using platform::LiveOutput;
using platform::OutputStream;

namespace {

struct Writer {
  explicit Writer(OutputStream stream) : out(stream) {}
  std::mutex mutex;
  LiveOutput out;
};

Writer& WriterOf(OutputStream stream) {
  // Made on first use and kept to the end of the process; at its end the destructor
  // writes what it still can without waiting.
  static Writer out(OutputStream::Out);
  static Writer err(OutputStream::Err);
  return stream == OutputStream::Out ? out : err;
}

std::atomic<bool> g_stopRequested{false};

}  // namespace

void WriteLive(OutputStream stream, std::string_view text) {
  Writer& writer = WriterOf(stream);
  std::lock_guard<std::mutex> lock(writer.mutex);
  writer.out.Write(text);
}

void FlushLive(OutputStream stream, int timeout_ms) {
  Writer& writer = WriterOf(stream);
  std::lock_guard<std::mutex> lock(writer.mutex);
  writer.out.Flush(timeout_ms);
}

void WriteWhole(OutputStream stream, std::string_view text) {
  Writer& writer = WriterOf(stream);
  std::lock_guard<std::mutex> lock(writer.mutex);
  writer.out.Write(text, LiveOutput::Keep::Always);
}

void WriteWhole(std::string_view text) { WriteWhole(OutputStream::Out, text); }

void NoteStopRequested() { g_stopRequested.store(true); }

void FinishOutput(int timeout_ms) {
  for (const OutputStream stream : {OutputStream::Out, OutputStream::Err}) {
    Writer& writer = WriterOf(stream);
    std::lock_guard<std::mutex> lock(writer.mutex);
    // A stop is asked for by someone who wants the program to end, not to wait for a
    // reader; without one, the result goes out whole, however long its reader takes
    // (a parent of several runs that was stopped for a while), and a stop signal, now
    // at its default action, still ends the wait at once.
    if (!g_stopRequested.load()) writer.out.FlushAlwaysKept();
    writer.out.Flush(timeout_ms);
  }
}

bool CanRedraw(OutputStream stream) {
  if (!platform::IsTerminal(stream)) return false;
  // Without TERM (a Windows console) the terminal is taken to be able to.
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}
