// The standard output streams of a command-line front end.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace platform {

enum class OutputStream { Out, Err };

// True when the stream is a terminal (where redrawn progress can be shown).
bool IsTerminal(OutputStream stream);

// Writes all of `text` straight to the stream, past any buffering of the C library.
// An interrupted write goes on; a stream that went away ends the write silently: a
// terminal that closed is no reason to stop a run.
void WriteAll(OutputStream stream, std::string_view text);

// A stream written without ever waiting for it, for output that must not hold up the
// thread that writes it (a worker's progress on a frozen terminal, one stopped by
// Ctrl-S, a full pipe). What the stream cannot take now is kept, in order, and written
// by later calls; a text that would make the kept part larger than
// LIVE_OUTPUT_KEPT_BYTES is dropped whole, unless it was written Keep::Always (a
// result a reader must get), which is kept whatever the size. Not for concurrent use:
// its owner serialises the calls.
inline constexpr std::size_t LIVE_OUTPUT_KEPT_BYTES = 256 * 1024;

class LiveOutput {
 public:
  enum class Keep { UpToTheLimit, Always };

  explicit LiveOutput(OutputStream stream);
  ~LiveOutput();  // writes what it still can without waiting, drops the rest
  LiveOutput(const LiveOutput&) = delete;
  LiveOutput& operator=(const LiveOutput&) = delete;

  void Write(std::string_view text, Keep keep = Keep::UpToTheLimit);
  // Writes what is kept, waiting at most `timeout_ms` for the stream to take it.
  void Flush(int timeout_ms);
  // Writes what is kept up to the end of the last text written Keep::Always, waiting at
  // most `timeout_ms` in all (-1: as long as the stream takes) for the stream to take
  // it; returns at once when there is none, and when the stream went away.
  void FlushAlwaysKept(int timeout_ms = -1);
  // The lines of the texts dropped since the last call (a text without a line end
  // counts as one), and none from then on.
  std::size_t TakeDroppedLines();

 private:
  struct State;  // per system
  std::unique_ptr<State> m_state;
};

}  // namespace platform
