// Progress as plain lines, for a stderr that is no terminal (a log file, a pipe, CI):
// a line when a phase begins and one at every 5 % of a page loop, nothing redrawn.
#pragma once

#include <optional>
#include <string>

#include "engine/job_state.h"

class PlainProgress {
 public:
  // The lines (each ending in "\n") that this progress value adds; "" when none.
  std::string LinesFor(const RunProgress& progress);

 private:
  std::optional<RunProgress::Phase> m_phase;
  int m_step = 0;  // the last 5 % step written in this phase
};
