#include "cli/json_view.h"

#include <mutex>

#include "cli/console_out.h"
#include "cli/json_line.h"
#include "engine/platform/console.h"
#include "engine/result.h"
#include "engine/run_request.h"

using namespace tovrak;
using platform::OutputStream;

namespace {

// The events are written from the run's worker: a reader that stops taking them (a
// full pipe, a frozen terminal) must hold up neither the run nor a stop. Whole lines
// are kept back or dropped, never cut (cli/console_out.h); a result is never dropped.
struct JsonLines {
  std::mutex mutex;
  std::string held_result;  // the last result line, not yet written
  bool result_written = false;
};

JsonLines& Lines() {
  static JsonLines lines;
  return lines;
}

// Under the lock of Lines().
void WriteHeldResult(JsonLines& lines) {
  if (lines.held_result.empty()) return;
  WriteWhole(OutputStream::Out, lines.held_result);
  lines.held_result.clear();
  lines.result_written = true;
}

void EmitLine(const std::string& line) {
  JsonLines& lines = Lines();
  std::lock_guard<std::mutex> lock(lines.mutex);
  WriteHeldResult(lines);
  WriteLive(OutputStream::Out, line);
}

void HoldResult(std::string line) {
  JsonLines& lines = Lines();
  std::lock_guard<std::mutex> lock(lines.mutex);
  WriteHeldResult(lines);
  lines.held_result = std::move(line);
}

}  // namespace

std::string JsonRunName(RunKind kind) {
  switch (kind) {
    case RunKind::Flash: return "flash";
    case RunKind::Verify: return "verify";
    case RunKind::Read: return "read";
    case RunKind::Reset: return "reset";
    case RunKind::BenchWriteRead: return "bench write-read";
    case RunKind::BenchDumpPages: return "bench dump-pages";
    case RunKind::BenchCompareImage: return "bench compare";
    case RunKind::BenchEraseDump: return "bench erase-dump";
    case RunKind::BenchEraseProgram: return "bench erase-program";
    case RunKind::Doctor: return "doctor";
  }
  return "run";
}

const char* JsonPhaseName(RunProgress::Phase phase) {
  switch (phase) {
    case RunProgress::Phase::Erasing: return "erasing";
    case RunProgress::Phase::Flashing: return "flashing";
    case RunProgress::Phase::Verifying: return "verifying";
    case RunProgress::Phase::Reading: return "reading";
  }
  return "running";
}

const char* JsonResultName(int status) {
  switch (status) {
    case RUN_OK: return "ok";
    case RUN_NO_IMAGE: return "no_image";
    case RUN_FILE_ERROR: return "file_error";
    case RUN_PORT_ERROR: return "port_error";
    case RUN_PAGE_REFUSED: return "page_refused";
    case RUN_ABORTED: return "aborted";
    case RUN_MISMATCH: return "mismatch";
    case RUN_SHORT_READ: return "short_read";
    case RUN_USAGE_ERROR: return "usage_error";
    default: return "failed";
  }
}

void PageCount::Take(const RunProgress& progress) {
  // A page's progress comes once the bridge has acknowledged it, with the count before
  // it: that page makes one more. A check reports the pages it has compared; the check
  // that follows a flash leaves the flash's count, the pages written, as it was.
  if (progress.phase == RunProgress::Phase::Flashing) {
    m_pages = progress.pages_done + 1;
    m_pagesToSend = progress.pages_to_send;
  } else if (progress.phase == RunProgress::Phase::Verifying && !m_flash) {
    m_pages = progress.pages_done;
    m_pagesToSend = progress.pages_to_send;
  }
}

JsonLogView::JsonLogView(LogView& human, RunKind kind, LineWriter write)
    : m_human(human), m_run(JsonRunName(kind)), m_write(std::move(write)), m_pages(kind) {}

void JsonLogView::Write(const std::string& line) const {
  if (m_write) m_write(line);
  else EmitLine(line);
}

void JsonLogView::Append(std::string_view text) {
  m_human.Append(text);
  Write(JsonLine({{"event", "log"}, {"run", m_run}, {"op", "append"}, {"text", text}}));
}

void JsonLogView::Replace(std::string_view text) {
  m_human.Replace(text);
  Write(JsonLine({{"event", "log"}, {"run", m_run}, {"op", "replace"}, {"text", text}}));
}

void JsonLogView::Progress(const RunProgress& progress) {
  m_human.Progress(progress);
  m_pages.Take(progress);
  const char* phase = JsonPhaseName(progress.phase);
  if (m_phase != progress.phase) {
    m_phase = progress.phase;
    Write(JsonLine({{"event", "phase"}, {"run", m_run}, {"phase", phase}}));
  }
  Write(JsonLine({{"event", "progress"},
                  {"run", m_run},
                  {"phase", phase},
                  {"pages_done", progress.pages_done},
                  {"pages_to_send", progress.pages_to_send}},
                 TwoDecimals{"seconds_left", progress.seconds_left}));
}

void EmitJsonStart(RunKind kind, const std::string& port_name) {
  EmitLine(JsonLine({{"event", "start"}, {"run", JsonRunName(kind)}, {"port", port_name}}));
}

std::string JsonResultLine(RunKind kind, int status, std::optional<int> pages,
                           const std::string& state) {
  JsonFields fields{{"event", "result"},
                    {"run", JsonRunName(kind)},
                    {"status", status},
                    {"result", JsonResultName(status)}};
  if (pages) fields["pages"] = *pages;
  if (!state.empty()) fields["state"] = state;
  return JsonLine(fields);
}

void EmitJsonResult(RunKind kind, int status, std::optional<int> pages, const std::string& state) {
  HoldResult(JsonResultLine(kind, status, pages, state));
}

// A note goes out before a result held back: the result stays the last line.
void EmitJsonNote(std::string_view text) {
  WriteLive(OutputStream::Out, JsonLine({{"event", "note"}, {"text", text}}));
}

void EmitJsonCommandResult(std::string line) { HoldResult(std::move(line)); }

void FinishJsonLines(bool json, const std::string& run, int status) {
  JsonLines& lines = Lines();
  std::lock_guard<std::mutex> lock(lines.mutex);
  if (lines.held_result.empty() && !lines.result_written && json) {
    lines.held_result = JsonLine(
        {{"event", "result"}, {"run", run}, {"status", status}, {"result", JsonResultName(status)}});
  }
  WriteHeldResult(lines);
}
