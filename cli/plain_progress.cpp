/*
 * Turns successive RunProgress values into plain lines by remembering the phase and the last step
 * written, so a repeated value adds nothing. One object must see one run's values in order.
 */
#include "cli/plain_progress.h"

#include <cmath>
#include <cstdio>


namespace {

constexpr int STEPS = 20;  // one line every 100 / STEPS percent
constexpr int PERCENT_PER_STEP = 100 / STEPS;

const char* PhaseName(RunProgress::Phase phase) {
  switch (phase) {
    case RunProgress::Phase::Erasing: return "erasing";
    case RunProgress::Phase::Flashing: return "programming";
    case RunProgress::Phase::Verifying: return "verifying";
    case RunProgress::Phase::Reading: return "reading";
  }
  return "";
}

std::string Printf(const char* format, auto... values) {
  // A longer text is cut to 159 characters, never written past the end.
  char line[160];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

}  // namespace

std::string PlainProgress::LinesFor(const RunProgress& progress) {
  std::string lines;
  const char* name = PhaseName(progress.phase);
  if (m_phase != progress.phase) {
    m_phase = progress.phase;
    m_step = 0;
    if (progress.phase == RunProgress::Phase::Erasing) {
      lines += Printf("%s: the bridge erases the flash, waiting %.0f s\n", name,
                      std::ceil(progress.seconds_left));
    } else {
      lines += Printf("%s %d pages\n", name, progress.pages_to_send);
    }
  }
  if (progress.phase == RunProgress::Phase::Erasing || progress.pages_to_send <= 0) return lines;
  // Widened before the multiplication, so that a large page count cannot overflow int. The
  // division rounds down: 37 of 256 pages give 740 / 256 = 2, shown as 10%.
  const int step = int(static_cast<long long>(progress.pages_done) * STEPS / progress.pages_to_send);
  // A value that skips several steps adds one line, for the step it reached.
  if (step <= m_step) return lines;
  m_step = step;
  lines += Printf("%s %3d%% (%d of %d pages)", name, step * PERCENT_PER_STEP,
                  progress.pages_done, progress.pages_to_send);
  if (progress.seconds_left > 0)
    lines += Printf(", about %.0f s left", std::ceil(progress.seconds_left));
  return lines + "\n";
}
