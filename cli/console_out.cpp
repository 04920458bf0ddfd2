#include "cli/console_out.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <mutex>
#include <string_view>

#include "engine/platform/process.h"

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

// Under the writer's lock. Only on stderr: stdout may carry JSON events alone, where a
// line of text would break them.
void NoteDroppedLines(Writer& writer, OutputStream stream) {
  if (stream != OutputStream::Err) return;
  if (const std::size_t dropped = writer.out.TakeDroppedLines(); dropped > 0)
    writer.out.Write(DroppedLinesNote(dropped), LiveOutput::Keep::Always);
}

void WriteWhole(OutputStream stream, std::string_view text) {
  Writer& writer = WriterOf(stream);
  std::lock_guard<std::mutex> lock(writer.mutex);
  NoteDroppedLines(writer, stream);
  writer.out.Write(text, LiveOutput::Keep::Always);
}

std::string DroppedLinesNote(std::size_t lines) {
  return "tovraktool-cli: " + std::to_string(lines) +
         (lines == 1 ? " line of output was" : " lines of output were") +
         " dropped, as nothing read them in time\n";
}

void WriteWhole(std::string_view text) { WriteWhole(OutputStream::Out, text); }

void NoteStopRequested() { g_stopRequested.store(true); }

void FinishOutput(int timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(tovrak::READER_WAIT_MS);
  for (const OutputStream stream : {OutputStream::Out, OutputStream::Err}) {
    Writer& writer = WriterOf(stream);
    std::lock_guard<std::mutex> lock(writer.mutex);
    NoteDroppedLines(writer, stream);
    // A stop is asked for by someone who wants the program to end, not to wait for a
    // reader; without one, the result goes out whole when its reader comes within the
    // bound (a script that reads stderr once the run is over, or one that was stopped
    // for a while), and a stop signal, now at its default action, still ends the wait
    // at once.
    if (!g_stopRequested.load()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      writer.out.FlushAlwaysKept(static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    }
    writer.out.Flush(timeout_ms);
  }
}

void EndProgramAtOnce(int status, int timeout_ms) {
  for (const OutputStream stream : {OutputStream::Out, OutputStream::Err}) {
    Writer& writer = WriterOf(stream);
    std::lock_guard<std::mutex> lock(writer.mutex);
    NoteDroppedLines(writer, stream);
    writer.out.Flush(timeout_ms);
  }
  // The platform's end: on Windows no DLL detach code runs, which may wait for a lock
  // a run's thread holds.
  platform::EndProcessNow(status);
}

bool CanRedraw(OutputStream stream) {
  if (!platform::IsTerminal(stream)) return false;
  // Without TERM (a Windows console) the terminal is taken to be able to.
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}
