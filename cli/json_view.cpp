#include "cli/json_view.h"

#include <atomic>

#include "cli/console_out.h"
#include "cli/json_line.h"
#include "engine/bench.h"
#include "engine/flash_job.h"
#include "engine/platform/console.h"
#include "engine/readback.h"
#include "engine/reset.h"
#include "engine/result.h"

using namespace tovrak;
using platform::OutputStream;

namespace {

std::atomic<bool> g_jsonOutput{false};

struct NamedProcedure {
  unsigned (*procedure)(void*);
  const char* name;
};
constexpr NamedProcedure RUN_NAMES[] = {
    {FlashThreadProc, "flash"},
    {VerifyImageProc, "verify"},
    {ReadFlashProc, "read"},
    {ResetBridgeProc, "reset"},
    {BenchWriteReadProc, "bench write-read"},
    {BenchDumpPagesProc, "bench dump-pages"},
    {BenchCompareImageProc, "bench compare"},
    {BenchEraseDumpProc, "bench erase-dump"},
    {BenchEraseProgramProc, "bench erase-program"},
};

// The events are written from the run's worker: a reader that stops taking them (a
// full pipe, a frozen terminal) must hold up neither the run nor a stop. Whole lines
// are kept back or dropped, never cut (cli/console_out.h).
constexpr int RESULT_FLUSH_MS = 2000;

void EmitLine(const std::string& line, int flush_ms = 0) {
  WriteLive(OutputStream::Out, line);
  if (flush_ms > 0) FlushLive(OutputStream::Out, flush_ms);
}

}  // namespace

void EnableJsonOutput() { g_jsonOutput.store(true); }

bool JsonOutputEnabled() { return g_jsonOutput.load(); }

std::string JsonRunName(unsigned (*procedure)(void*)) {
  for (const NamedProcedure& named : RUN_NAMES)
    if (named.procedure == procedure) return named.name;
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

JsonLogView::JsonLogView(LogView& human, unsigned (*procedure)(void*))
    : m_human(human), m_run(JsonRunName(procedure)) {}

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

void EmitJsonStart(unsigned (*procedure)(void*), const std::string& port_name) {
  EmitLine(JsonLine({{"event", "start"}, {"run", JsonRunName(procedure)}, {"port", port_name}}));
}

void EmitJsonResult(unsigned (*procedure)(void*), int status) {
  EmitLine(JsonLine({{"event", "result"},
                     {"run", JsonRunName(procedure)},
                     {"status", status},
                     {"result", JsonResultName(status)}}),
           RESULT_FLUSH_MS);
}

void EmitJsonNote(std::string_view text) { EmitLine(JsonLine({{"event", "note"}, {"text", text}})); }
