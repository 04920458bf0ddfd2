// Where the command line writes: one writer per stream for the whole process, so that
// a text written later never overtakes one kept back, whichever part of the command
// line wrote them. Nothing here waits for a stream while the program runs: every line
// the command line writes goes through WriteLive (progress, notes, events) or
// WriteWhole (what a reader must get whole: the final text of a run, the table of
// several ports, a JSON result line), and FinishOutput at the very end is the one
// place that waits. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/platform/console.h"

// Writes `text` without ever waiting (platform::LiveOutput): what the stream cannot
// take now (a frozen terminal, a full pipe) is kept, in order, and goes out with later
// writes; a text that would make the kept part larger than LIVE_OUTPUT_KEPT_BYTES is
// dropped whole.
void WriteLive(platform::OutputStream stream, std::string_view text);

// Gives what is kept for `stream` at most `timeout_ms` to go out.
void FlushLive(platform::OutputStream stream, int timeout_ms);

// As WriteLive, but `text` is never dropped: it is kept whole, whatever the size of
// what is kept before it, until the stream takes it (by default stdout). When live
// texts were dropped before it on stderr, one line before it counts their lines
// (DroppedLinesNote).
void WriteWhole(std::string_view text);
void WriteWhole(platform::OutputStream stream, std::string_view text);

// How long the end of the program waits in all for a reader to take what it must get
// whole (FinishOutput), after the bridge was closed.
namespace tovrak {
inline constexpr int READER_WAIT_MS = 30'000;
}  // namespace tovrak

// Says that the program was asked to stop (a stop signal): FinishOutput then waits
// for nobody.
void NoteStopRequested();

// The end of the program. Counts the live lines dropped on stderr since the last whole
// text, as WriteWhole does; then waits for what was written with WriteWhole up to
// tovrak::READER_WAIT_MS in all, stdout first, unless a stop was requested
// (NoteStopRequested); then gives the rest at most `timeout_ms` per stream. Call it
// only when the stop signals are no longer taken as events, so that one of them ends
// a wait for a reader that never comes at once.
void FinishOutput(int timeout_ms);

// Ends the program at once with `status` (a second Ctrl-C with several runs going on):
// what each stream keeps gets at most `timeout_ms` to go out, after the count of the
// live lines dropped on stderr; then the process ends without waiting for any thread
// and without running a destructor.
[[noreturn]] void EndProgramAtOnce(int status, int timeout_ms);

// The line that counts `lines` live lines that were dropped, as no reader took them in
// time: "tovraktool-cli: N lines of output were dropped ...".
std::string DroppedLinesNote(std::size_t lines);

// True when `stream` is a terminal that can take cursor movement, where progress is
// redrawn in place: a terminal whose TERM is not "dumb" (an editor's shell buffer, a CI
// console, a screen reader's terminal). The command line writes no colour, so NO_COLOR
// has nothing to turn off.
bool CanRedraw(platform::OutputStream stream);

// A line of the command line's own on stderr (it ends in "\n").
inline void SayOnStderr(std::string_view line) { WriteLive(platform::OutputStream::Err, line); }

// The last line on stderr, the state a run left the kit in: never dropped (WriteWhole).
inline void SayLastLine(std::string_view line) { WriteWhole(platform::OutputStream::Err, line); }
