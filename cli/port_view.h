// The log view of one port's run of the several-ports command. The run reports into it
// on its own thread; it keeps the port's row (cli/port_run.h) from those reports (the
// progress values, the texts appended, at the end the result and the outcome), writes
// the port's plain lines (cli/port_lines.h) and, with --json, every event of the run
// with "port" in front. The command's thread reads the rows and draws from them under
// the same lock; once the command has written its end (Shared::closed) a view writes
// nothing more.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/json_view.h"
#include "cli/port_lines.h"
#include "cli/port_run.h"
#include "engine/job_state.h"
#include "engine/result.h"

class PortView final : public LogView, public FrontEnd {
 public:
  // What the views of all ports and the command's thread share.
  struct Shared {
    std::mutex mutex;     // over every row, the lines drawn and what the views write
    bool closed = false;  // the command wrote its end: nothing more goes out
  };

  // `run` and `lines` outlive the view; `kind` is the run's (Flash or Verify).
  PortView(PortRun& run, PortLines& lines, Shared& shared, RunKind kind, bool json);

  // The view the run reports into: this one, or under --json the one that also writes
  // the events and hands every call on to this one.
  LogView* GetLogView() override;
  void Append(std::string_view text) override;
  void Replace(std::string_view text) override;
  void Progress(const RunProgress& progress) override;

  // Before the run: its start ({"port":P,"event":"start","run":R}) and its clock.
  void Started();
  // A line of the command line's own about this run (it ends in "\n"): a note event
  // under --json, and kept for the table's end.
  void Note(const std::string& line);
  // The run's stop as it is taken ("tovraktool-cli: stopping; ..."): a note event under
  // --json and a plain line, not kept for the table. The caller holds Shared::mutex.
  void Stopping(const std::string& line);
  // After the run: its result, the state it left the kit in and its outcome go into the
  // row; under --json its result line, written whole; the plain line of the result.
  void Ended(tovrak::RunResult result, const std::string& state);

 private:
  // Under the lock. A line of --json with the port in front, never dropped when `whole`.
  void WriteJson(const std::string& line, bool whole);

  PortRun& m_run;
  PortLines& m_lines;
  Shared& m_shared;
  RunKind m_kind;
  PageCount m_pages;
  std::optional<RunProgress::Phase> m_phase;
  std::optional<JsonLogView> m_json;
  std::chrono::steady_clock::time_point m_started{};
};
