#include "cli/port_run.h"

#include <cstdio>

#include "cli/json_view.h"
#include "cli/run_state.h"
#include "engine/result.h"

using namespace tovrak;

namespace {

constexpr int PLAIN_PERCENT_STEP = 5;  // piped: a progress line every 5 %
// How a run's note that it takes a stop begins; the rest says how it stops.
constexpr char RUN_STOPPING_START[] = "tovraktool-cli: stopping;";

std::string FirstLine(std::string_view text) {
  std::size_t start = text.find_first_not_of('\n');
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find('\n')));
}

int PercentOf(const PortRun& run) {
  if (run.pages_to_send <= 0) return 0;
  return static_cast<int>(run.pages_done * 100.0 / run.pages_to_send);
}

bool IsPageLoop(const std::string& phase) {
  return phase == "flashing" || phase == "verifying" || phase == "reading";
}

}  // namespace

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::vector<std::string> TakeLines(PortRun& run, std::string_view bytes) {
  run.pending.append(bytes);
  std::vector<std::string> lines;
  std::size_t end;
  while ((end = run.pending.find('\n')) != std::string::npos) {
    lines.push_back(run.pending.substr(0, end));
    run.pending.erase(0, end + 1);
  }
  return lines;
}

std::string FoldEvent(PortRun& run, const JsonEvent& event) {
  const std::string kind = event.String("event");
  if (!event.String("run").empty()) run.run = event.String("run");
  if (kind == "phase") {
    run.phase = event.String("phase");
    run.last_plain_percent = -1;
    return run.phase;
  }
  if (kind == "progress") {
    run.phase = event.String("phase");
    run.pages_done = static_cast<int>(event.Number("pages_done"));
    run.pages_to_send = static_cast<int>(event.Number("pages_to_send"));
    run.seconds_left = event.Number("seconds_left");
    // The job reports a page's progress once the bridge has acknowledged it, with the
    // count before it: that page makes one more.
    if (run.phase == "flashing") run.flash_pages = run.pages_done + 1;
    if (run.phase == "verifying") run.checked_pages = run.pages_done;
    if (!IsPageLoop(run.phase)) return {};
    const int step = PercentOf(run) / PLAIN_PERCENT_STEP * PLAIN_PERCENT_STEP;
    if (step <= run.last_plain_percent) return {};
    run.last_plain_percent = step;
    return step > 0 ? StateText(run) : std::string();
  }
  if (kind == "log") {
    if (event.String("op") == "replace") {
      run.failure_open = true;
    } else if (run.failure_open) {
      const std::string first = FirstLine(event.String("text"));
      if (!first.empty()) {
        run.failure = first;
        run.failure_open = false;
      }
    }
  } else if (kind == "note") {
    // A run's stop is said as it comes, with the other lines of the runs, not with the
    // reasons of the failed runs below the table.
    std::string text = event.String("text");
    if (text.rfind(RUN_STOPPING_START, 0) == 0) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    }
    run.notes.push_back(std::move(text));
  } else if (kind == "start") {
    run.failure.clear();
    run.failure_open = true;
  } else if (kind == "result") {
    // The result's own count holds even when progress lines were lost on the way.
    const int status = static_cast<int>(event.Number("status", -1));
    run.state = event.String("state");
    const int pages = static_cast<int>(event.Number("pages", -1));
    const bool counted = pages >= 0;
    if (run.run == "flash") {
      run.flash_ok = status == RUN_OK;
      if (counted) run.flash_pages = pages;
      else if (status == RUN_OK) run.flash_pages = run.pages_to_send;
    }
    if (run.run == "verify") {
      if (counted) run.checked_pages = pages;
      else if (status == RUN_OK) run.checked_pages = run.pages_to_send;
    }
  }
  return {};
}

std::string StateText(const PortRun& run) {
  if (run.ended) return "done";
  if (run.phase == "erasing") return "erasing   " + Fixed(run.seconds_left, 0) + " s";
  // The last page's progress comes once the bridge has acknowledged it: what is left is
  // the closing sequence (and, with --verify, the check).
  if (run.phase == "flashing" && run.pages_to_send > 0 && run.pages_done + 1 >= run.pages_to_send)
    return "closing";
  if (IsPageLoop(run.phase)) {
    std::string text = run.phase;
    text.resize(10, ' ');
    const double percent = run.pages_to_send > 0 ? run.pages_done * 100.0 / run.pages_to_send : 0;
    text += Fixed(percent, 2) + "%";
    if (run.phase == "flashing") text += "  " + Fixed(run.seconds_left, 1) + " s left";
    return text;
  }
  return run.phase;
}

std::string ResultText(const PortRun& run, const SeveralPortsRequest& request) {
  if (run.status == RUN_OK) {
    if (request.command == SeveralPortsRequest::Command::Verify) return "all pages match";
    return request.verify ? "written, all pages match" : "written";
  }
  if (run.status == RUN_ABORTED) return "stopped";
  if (run.quit_at_once && run.state.empty()) return "quit at once";
  if (!run.failure.empty()) return run.failure;
  if (run.status > 128) return "ended by signal " + std::to_string(run.status - 128);
  return std::string(JsonResultName(run.status));
}

std::string PortState(const PortRun& run, const SeveralPortsRequest& request) {
  if (!run.state.empty()) return run.state;
  const bool verify = request.command == SeveralPortsRequest::Command::Verify;
  const RunKind kind = verify ? RunKind::Verify : RunKind::Flash;
  // A row that got no run: auto-all found no bridge there.
  if (!run.started) return StateBeforeRun(kind);
  // Without its result nothing says the bridge got its closing sequence.
  if (run.quit_at_once) return StateQuitAtOnce(kind, run.port);
  return StateEndedWithoutResult(kind, run.port);
}

int PagesShown(const PortRun& run, const SeveralPortsRequest& request) {
  return request.command == SeveralPortsRequest::Command::Verify ? run.checked_pages
                                                                  : run.flash_pages;
}
