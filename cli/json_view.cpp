#include "cli/json_view.h"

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
// are kept back or dropped, never cut (cli/console_out.h).
constexpr int RESULT_FLUSH_MS = 2000;

void EmitLine(const std::string& line, int flush_ms = 0) {
  WriteLive(OutputStream::Out, line);
  if (flush_ms > 0) FlushLive(OutputStream::Out, flush_ms);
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
    default: return "failed";
  }
}

JsonLogView::JsonLogView(LogView& human, RunKind kind)
    : m_human(human), m_run(JsonRunName(kind)) {}

void JsonLogView::Append(std::string_view text) {
  m_human.Append(text);
  EmitLine(JsonLine({{"event", "log"}, {"run", m_run}, {"op", "append"}, {"text", text}}));
}

void JsonLogView::Replace(std::string_view text) {
  m_human.Replace(text);
  EmitLine(JsonLine({{"event", "log"}, {"run", m_run}, {"op", "replace"}, {"text", text}}));
}

void JsonLogView::Progress(const RunProgress& progress) {
  m_human.Progress(progress);
  const char* phase = JsonPhaseName(progress.phase);
  if (m_phase != progress.phase) {
    m_phase = progress.phase;
    EmitLine(JsonLine({{"event", "phase"}, {"run", m_run}, {"phase", phase}}));
  }
  EmitLine(JsonLine({{"event", "progress"},
                     {"run", m_run},
                     {"phase", phase},
                     {"pages_done", progress.pages_done},
                     {"pages_to_send", progress.pages_to_send}},
                    TwoDecimals{"seconds_left", progress.seconds_left}));
}

void EmitJsonStart(RunKind kind, const std::string& port_name) {
  EmitLine(JsonLine({{"event", "start"}, {"run", JsonRunName(kind)}, {"port", port_name}}));
}

void EmitJsonResult(RunKind kind, int status) {
  EmitLine(JsonLine({{"event", "result"},
                     {"run", JsonRunName(kind)},
                     {"status", status},
                     {"result", JsonResultName(status)}}),
           RESULT_FLUSH_MS);
}

void EmitJsonNote(std::string_view text) { EmitLine(JsonLine({{"event", "note"}, {"text", text}})); }
