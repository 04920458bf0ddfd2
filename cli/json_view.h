// Machine-readable progress: with --json a command writes one JSON object per line
// on stdout for each event of its runs, and its human texts go to stderr. The command
// decides (OutputOptions::json); these functions only write the events.
//
// Events (fields in this order; strings are UTF-8, a byte that is not part of valid
// UTF-8 is given as the code point of the same value, U+0080..U+00FF):
//   {"event":"start","run":R,"port":P}                       a run begins
//   {"event":"phase","run":R,"phase":F}                      the first progress of phase F
//   {"event":"progress","run":R,"phase":F,"pages_done":N,"pages_to_send":N,"seconds_left":X}
//   {"event":"log","run":R,"op":"append"|"replace","text":T} the log view's texts
//   {"event":"note","text":T}                                a line of the command line's own
//   {"event":"result","run":R,"status":N,"result":S}         a run ended; N is its exit status
// X: seconds, with two decimals. R: "flash", "verify", "read", "reset", "bench
// write-read" ...; F: "erasing", "flashing", "verifying", "reading"; S: "ok",
// "no_image", "file_error", "port_error", "page_refused", "aborted", "mismatch",
// "short_read". The last result of a command
// holds its exit status. Each event is one line of cli/json_line.h; cli/json_read.h
// reads them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/job_state.h"


// The log view of a run under --json: every call goes on to `human` (the command
// line's own view, which then writes to stderr) and out as an event.
class JsonLogView final : public LogView, public FrontEnd {
 public:
  JsonLogView(LogView& human, RunKind kind);
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override;
  void Replace(std::string_view text) override;
  void Progress(const RunProgress& progress) override;

 private:
  LogView& m_human;
  std::string m_run;
  std::optional<RunProgress::Phase> m_phase;
};

// The name of a run in the events ("flash", "bench compare", ...).
std::string JsonRunName(RunKind kind);
const char* JsonPhaseName(RunProgress::Phase phase);
const char* JsonResultName(int status);

void EmitJsonStart(RunKind kind, const std::string& port_name);
void EmitJsonResult(RunKind kind, int status);
void EmitJsonNote(std::string_view text);
