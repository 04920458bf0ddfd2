// What the window's progress bar (and, on Windows, the taskbar button) shows: drawn from
// the run's progress values while a job runs, and from the job's result at its end.
// Free of any toolkit: the Qt window and the native Windows dialog draw the same bar.
#pragma once

#include <string>

#include "engine/job_state.h"
#include "engine/run_request.h"

namespace tovrak::dialog {

enum class BarState {
  Idle,     // no job has reported progress: an empty bar, no text, no taskbar progress
  Normal,   // a job moves it
  Paused,   // the abort question is open while the job goes on
  Done,     // the job succeeded: a full bar
  Stopped,  // the job was stopped: the bar stays where the job left it
  Failed,   // the job failed: the bar stays where the job left it
};

// The bar: `value` of `maximum` (maximum >= 1, 0 <= value <= maximum), in the state.
struct BarView {
  BarState state = BarState::Idle;
  int value = 0;
  int maximum = 1;
  bool operator==(const BarView&) const = default;
};

// The texts the Qt bar shows for an end state (the Windows bar shows its state by colour).
inline constexpr char TXT_BAR_DONE[] = "done";
inline constexpr char TXT_BAR_STOPPED[] = "stopped";
inline constexpr char TXT_BAR_FAILED[] = "failed";

// The bar for a progress value of a run: the erase countdown fills it second by second
// over ERASE_WAIT_SECONDS (more when the run counts down from more); the page loop, the
// read-back and a read fill it page by page over the pages of the phase. A phase with no
// pages shows an empty bar. Figures out of range are taken at the nearest end.
BarView BarForProgress(const RunProgress& progress);

// `bar` while the abort question is open: a moving bar is Paused; any other stays.
BarView BarWhileAsking(const BarView& bar);

// The bar at the end of a job of `kind` that ended with `job_result` (engine/result.h),
// `last` being what it showed: RUN_OK fills it (Done), RUN_ABORTED keeps its place
// (Stopped), every other result keeps its place (Failed). The doctor's checks report no
// progress and leave it Idle: their verdict is the log's last line.
BarView BarAtEnd(RunKind kind, unsigned job_result, const BarView& last);

// The text on the bar: "" while Idle, the whole percent filled ("37%") while it moves
// or is paused, TXT_BAR_DONE, TXT_BAR_STOPPED or TXT_BAR_FAILED at the end.
std::string BarText(const BarView& bar);

}  // namespace tovrak::dialog
