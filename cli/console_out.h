// Where the command line writes: one writer per stream for the whole process, so that
// a text written later never overtakes one kept back, whichever part of the command
// line wrote them. Every line the command line writes to stderr goes through
// WriteLive; stdout takes the live view and the JSON events through WriteLive and the
// results that a reader must get whole through WriteWhole. Safe from any thread.
#pragma once

#include <string_view>

#include "engine/platform/console.h"

// Writes `text` without ever waiting (platform::LiveOutput): what the stream cannot
// take now (a frozen terminal, a full pipe) is kept, in order, and goes out with later
// writes; a text that would make the kept part larger than LIVE_OUTPUT_KEPT_BYTES is
// dropped whole.
void WriteLive(platform::OutputStream stream, std::string_view text);

// Gives what is kept for `stream` at most `timeout_ms` to go out.
void FlushLive(platform::OutputStream stream, int timeout_ms);

// Writes all of `text` to stdout, waiting as long as its reader takes (the final text
// of a run, the port list): what was kept for stdout goes out first, given at most
// 2 s.
void WriteWhole(std::string_view text);

// True when `stream` is a terminal that can take cursor movement, where progress is
// redrawn in place: a terminal whose TERM is not "dumb" (an editor's shell buffer, a CI
// console, a screen reader's terminal). The command line writes no colour, so NO_COLOR
// has nothing to turn off.
bool CanRedraw(platform::OutputStream stream);

// A line of the command line's own on stderr (it ends in "\n").
inline void SayOnStderr(std::string_view line) { WriteLive(platform::OutputStream::Err, line); }
