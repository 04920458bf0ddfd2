// The standard output streams of a command-line front end.
#pragma once

#include <string_view>

namespace platform {

enum class OutputStream { Out, Err };

// True when the stream is a terminal (where redrawn progress can be shown).
bool IsTerminal(OutputStream stream);

// Writes all of `text` straight to the stream, past any buffering of the C library.
// An interrupted write goes on; a stream that went away ends the write silently: a
// terminal that closed is no reason to stop a run.
void WriteAll(OutputStream stream, std::string_view text);

}  // namespace platform
