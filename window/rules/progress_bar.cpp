#include "window/rules/progress_bar.h"

#include <algorithm>
#include <cmath>

#include "engine/constants.h"
#include "engine/result.h"

namespace tovrak::dialog {

namespace {
constexpr int PERCENT = 100;
}  // namespace

BarView BarForProgress(const RunProgress& progress) {
  BarView bar{BarState::Normal, 0, 1};
  if (progress.phase == RunProgress::Phase::Erasing) {
    // A countdown: what has passed of it fills the bar.
    const double left = std::isfinite(progress.seconds_left) ? std::max(progress.seconds_left, 0.0) : 0.0;
    bar.maximum = std::max(ERASE_WAIT_SECONDS, int(std::ceil(left)));
    bar.value = bar.maximum - int(std::ceil(left));
    return bar;
  }
  if (progress.pages_to_send <= 0) return bar;
  bar.maximum = progress.pages_to_send;
  bar.value = std::clamp(progress.pages_done, 0, bar.maximum);
  return bar;
}

BarView BarWhileAsking(const BarView& bar) {
  BarView asked = bar;
  if (asked.state == BarState::Normal) asked.state = BarState::Paused;
  return asked;
}

BarView BarAtEnd(RunKind kind, unsigned job_result, const BarView& last) {
  if (kind == RunKind::Doctor) return BarView{};
  BarView bar = last;
  switch (job_result) {
    case RUN_OK:
      bar.state = BarState::Done;
      bar.value = bar.maximum;
      break;
    case RUN_ABORTED:
      bar.state = BarState::Stopped;
      break;
    default:
      bar.state = BarState::Failed;
      break;
  }
  return bar;
}

std::string BarText(const BarView& bar) {
  switch (bar.state) {
    case BarState::Idle: return {};
    case BarState::Normal:
    case BarState::Paused: return std::to_string(bar.value * PERCENT / bar.maximum) + "%";
    case BarState::Done: return TXT_BAR_DONE;
    case BarState::Stopped: return TXT_BAR_STOPPED;
    case BarState::Failed: return TXT_BAR_FAILED;
  }
  return {};
}

}  // namespace tovrak::dialog
