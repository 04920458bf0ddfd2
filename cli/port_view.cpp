/*
 * Takes one run's reports on the run's thread and folds them into that port's row, under the mutex
 * shared by the views. Started sets the clock and opens the row for a failure text, the run's
 * reports follow, and Ended fills in the outcome. Under JSON the run reports into an inner view,
 * whose finished lines come back through a callback to get the port put in front. Once the shared
 * closed flag is set, the row is still updated but nothing is written.
 */
#include "cli/port_view.h"

#include "cli/console_out.h"
#include "cli/json_line.h"
#include "engine/platform/console.h"
#include "engine/result.h"

using namespace tovrak;
using platform::OutputStream;

namespace {

constexpr int PLAIN_PERCENT_STEP = 5;  // piped: a progress line every 5 %

// Leading line ends are skipped: "\n\nport lost\nmore" gives "port lost", and a text of line ends
// alone gives "".
std::string FirstLine(std::string_view text) {
  const std::size_t start = text.find_first_not_of('\n');
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find('\n')));
}

bool IsPageLoop(RunProgress::Phase phase) { return phase != RunProgress::Phase::Erasing; }

int PercentOf(const PortRun& run) {
  if (run.pages_to_send <= 0) return 0;
  return static_cast<int>(run.pages_done * 100.0 / run.pages_to_send);
}

std::string WithoutLineEnds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

PortView::PortView(PortRun& run, PortLines& lines, Shared& shared, RunKind kind, bool json)
    : m_run(run), m_lines(lines), m_shared(shared), m_kind(kind), m_pages(kind) {
  if (json) {
    // The callback locks for itself, so the inner view must not be called with the mutex held:
    // std::mutex cannot be locked twice by one thread.
    m_json.emplace(*this, kind, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_shared.mutex);
      WriteJson(line, false);
    });
  }
}

LogView* PortView::GetLogView() {
  if (m_json) return &*m_json;
  return this;
}

void PortView::WriteJson(const std::string& line, bool whole) {
  if (m_shared.closed) return;
  const std::string shown = JsonLineWithFirst({{"port", m_run.port}}, line);
  if (whole) WriteWhole(shown);
  else WriteLive(OutputStream::Out, shown);
}

void PortView::Append(std::string_view text) {
  std::lock_guard<std::mutex> lock(m_shared.mutex);
  // A failing run appends its failure report to the text of its step, which it has
  // just replaced: the first line of that report names the failure.
  if (!m_run.failure_open) return;
  const std::string first = FirstLine(text);
  // A blank text leaves failure_open set, so the next append can still name the failure.
  if (first.empty()) return;
  m_run.failure = first;
  m_run.failure_open = false;
}

void PortView::Replace(std::string_view) {
  std::lock_guard<std::mutex> lock(m_shared.mutex);
  m_run.failure_open = true;
}

void PortView::Progress(const RunProgress& progress) {
  std::lock_guard<std::mutex> lock(m_shared.mutex);
  const std::string phase = JsonPhaseName(progress.phase);
  if (m_phase != progress.phase) {
    m_phase = progress.phase;
    // -1 lies below every step, so a new phase counts its steps from the start again.
    m_run.last_plain_percent = -1;
    if (!m_shared.closed) m_lines.Plain(m_run, phase);
  }
  m_run.phase = phase;
  m_run.pages_done = progress.pages_done;
  m_run.pages_to_send = progress.pages_to_send;
  m_run.seconds_left = progress.seconds_left;
  m_pages.Take(progress);
  m_run.pages = m_pages.Pages(false);
  if (!IsPageLoop(progress.phase)) return;
  // Integer division rounds down to the step: 47 % gives 9, then 45. Reports at 48 and 49 % give
  // 45 again and add no line.
  const int step = PercentOf(m_run) / PLAIN_PERCENT_STEP * PLAIN_PERCENT_STEP;
  if (step <= m_run.last_plain_percent) return;
  m_run.last_plain_percent = step;
  if (step > 0 && !m_shared.closed) m_lines.Plain(m_run, StateText(m_run));
}

void PortView::Started() {
  std::lock_guard<std::mutex> lock(m_shared.mutex);
  m_started = std::chrono::steady_clock::now();
  m_run.failure.clear();
  m_run.failure_open = true;
  if (m_json) WriteJson(JsonLine({{"event", "start"}, {"run", JsonRunName(m_kind)}}), false);
}

void PortView::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_shared.mutex);
  m_run.notes.push_back(line);
  if (m_json) WriteJson(JsonLine({{"event", "note"}, {"text", line}}), false);
}

// Takes no lock, unlike its neighbours, since a second one on the caller's thread would deadlock.
void PortView::Stopping(const std::string& line) {
  if (m_json) WriteJson(JsonLine({{"event", "note"}, {"text", line}}), false);
  if (!m_shared.closed) m_lines.Plain(m_run, WithoutLineEnds(line));
}

void PortView::Ended(RunResult result, const std::string& state) {
  std::lock_guard<std::mutex> lock(m_shared.mutex);
  m_run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
  m_run.status = int(result);
  m_run.state = state;
  m_run.pages = m_pages.Pages(result == RUN_OK);
  m_run.ended = true;
  if (m_json) WriteJson(JsonResultLine(m_kind, int(result), m_run.pages, state), true);
  if (m_shared.closed) return;
  // The row must be complete by now: ResultText reads its status and failure, and the redraw reads
  // the ended flag.
  m_lines.Plain(m_run, ResultText(m_run, m_lines.Request()));
  m_lines.Draw(true);
}
