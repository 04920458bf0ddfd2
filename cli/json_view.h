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
//   {"event":"result","run":R,"status":N,"result":S[,"pages":N][,"state":T]}  a run ended; N is its exit status
// X: seconds, with two decimals. "pages" (flash and verify): the pages the bridge
// acknowledged, or the pages checked. "state": the state the command left the kit in,
// the words of its last line on stderr (cli/run_state.h); every command that talks to
// a bridge gives it, except after a usage error. R: "flash", "verify", "read", "reset", "bench
// write-read" ...; F: "erasing", "flashing", "verifying", "reading"; S: "ok",
// "no_image", "file_error", "port_error", "page_refused", "aborted", "mismatch",
// "short_read". Every command run with --json ends with a result line, also one that
// started no run (a usage error, no bridge found): the last line holds its exit
// status. A result is held back until the next event that is not a note (the next
// run's start) or the end of the command (FinishJsonLines), so that the command's own
// notes go before it; it is written whole, never dropped (WriteWhole). Each event is
// one line of cli/json_line.h.
//
// With several ports (cli/multi_flash.h) every event of a run has "port" in front, and
// the runs' lines go out through the command's own writer (JsonLogView's `write`).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/job_state.h"

// The pages a run counts for its "pages", taken from the progress it reports: the pages
// the bridge acknowledged (flash) or the pages checked (verify).
class PageCount {
 public:
  explicit PageCount(RunKind kind) : m_flash(kind == RunKind::Flash) {}
  void Take(const RunProgress& progress);
  // The pages so far; with `ok` (the run succeeded), every page it had to send.
  int Pages(bool ok) const { return ok ? m_pagesToSend : m_pages; }

 private:
  bool m_flash = false;
  int m_pages = 0;
  int m_pagesToSend = 0;
};

// The log view of a run under --json: every call goes on to `human` (the command
// line's own view, which then writes to stderr) and out as an event, each a whole line
// handed to `write` (by default written live on stdout, after a result held back).
class JsonLogView final : public LogView, public FrontEnd {
 public:
  using LineWriter = std::function<void(const std::string& line)>;
  JsonLogView(LogView& human, RunKind kind, LineWriter write = {});
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override;
  void Replace(std::string_view text) override;
  void Progress(const RunProgress& progress) override;

  // PageCount::Pages of the progress the run reported.
  int Pages(bool ok) const { return m_pages.Pages(ok); }

 private:
  void Write(const std::string& line) const;

  LogView& m_human;
  std::string m_run;
  LineWriter m_write;
  std::optional<RunProgress::Phase> m_phase;
  PageCount m_pages;
};

// The name of a run in the events ("flash", "bench compare", ...).
std::string JsonRunName(RunKind kind);
const char* JsonPhaseName(RunProgress::Phase phase);
const char* JsonResultName(int status);

void EmitJsonStart(RunKind kind, const std::string& port_name);
// The result line of a run: `pages` is given for the runs that count pages (flash,
// verify); `state` when not empty.
std::string JsonResultLine(RunKind kind, int status, std::optional<int> pages = std::nullopt,
                           const std::string& state = {});
// JsonResultLine, held back (see above).
void EmitJsonResult(RunKind kind, int status, std::optional<int> pages = std::nullopt,
                    const std::string& state = {});
void EmitJsonNote(std::string_view text);
// A command's last result line as the command built it (several ports), held back as
// a run's result is.
void EmitJsonCommandResult(std::string line);

// The end of a command: writes the result held back, or, when no result line was
// written at all and `json` asks for the lines, {"event":"result","run":`run`,
// "status":`status`,"result":...}.
void FinishJsonLines(bool json, const std::string& run, int status);
