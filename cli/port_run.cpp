#include "cli/port_run.h"

#include <cstdio>

#include "cli/json_view.h"
#include "cli/run_state.h"
#include "engine/result.h"

using namespace tovrak;

namespace {

bool IsPageLoop(const std::string& phase) {
  return phase == "flashing" || phase == "verifying" || phase == "reading";
}

}  // namespace

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string StateText(const PortRun& run) {
  // Tested first, because the phase keeps its last value after the run has ended.
  if (run.ended) return "done";
  if (run.phase == "erasing") return "erasing   " + Fixed(run.seconds_left, 0) + " s";
  // The last page's progress comes once the bridge has acknowledged it: what is left is
  // the closing sequence (and, with --verify, the check).
  if (run.phase == "flashing" && run.pages_to_send > 0 && run.pages_done + 1 >= run.pages_to_send)
    return "closing";
  if (IsPageLoop(run.phase)) {
    std::string text = run.phase;
    // Ten characters hold the longest page phase, "verifying", and a blank, so the percentages
    // line up between ports.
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
  return std::string(JsonResultName(run.status));
}

std::string PortState(const PortRun& run, const SeveralPortsRequest& request) {
  if (!run.state.empty()) return run.state;
  const bool verify = request.command == SeveralPortsRequest::Command::Verify;
  const RunKind kind = verify ? RunKind::Verify : RunKind::Flash;
  // A row that got no run: auto-all found no bridge there.
  if (!run.started) return StateBeforeRun(kind);
  // Quit at once: nothing says the bridge got its closing sequence.
  return StateQuitAtOnce(kind, run.port);
}
