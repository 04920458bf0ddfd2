#include "cli/console_out.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

using platform::OutputStream;

namespace {

// How long a whole write waits for what stdout still keeps from the live writes.
constexpr int KEPT_FLUSH_MS = 2000;

struct Writer {
  explicit Writer(OutputStream stream) : out(stream) {}
  std::mutex mutex;
  platform::LiveOutput out;
};

Writer& WriterOf(OutputStream stream) {
  // Made on first use and kept to the end of the process; at its end the destructor
  // writes what it still can without waiting.
  static Writer out(OutputStream::Out);
  static Writer err(OutputStream::Err);
  return stream == OutputStream::Out ? out : err;
}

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

void WriteWhole(std::string_view text) {
  Writer& writer = WriterOf(OutputStream::Out);
  std::lock_guard<std::mutex> lock(writer.mutex);
  writer.out.Flush(KEPT_FLUSH_MS);
  platform::WriteAll(OutputStream::Out, text);
}

bool CanRedraw(OutputStream stream) {
  if (!platform::IsTerminal(stream)) return false;
  // Without TERM (a Windows console) the terminal is taken to be able to.
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}
