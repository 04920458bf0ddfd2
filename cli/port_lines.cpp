/*
 * Shows the runs either as a block redrawn in place or as plain lines, a choice made once in the
 * constructor and kept in m_live. Plain and Draw both test it, so a caller may call both without
 * asking. The runs and the request are held by reference and must outlive the object.
 */
#include "cli/port_lines.h"

#include <algorithm>

#include "cli/console_out.h"

using platform::OutputStream;

namespace {

constexpr int WAIT_SLICE_MS = 100;  // how often the lines are redrawn at most

}  // namespace

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

std::size_t PortWidth(const std::vector<PortRun>& runs) {
  std::size_t width = 4;
  for (const PortRun& run : runs) width = std::max(width, run.port.size());
  return width;
}

PortLines::PortLines(const std::vector<PortRun>& runs, const SeveralPortsRequest& request,
                     bool quiet)
    : m_runs(runs), m_request(request), m_quiet(quiet), m_portWidth(PortWidth(runs)) {
  // The lines of -v on stderr would run into a block redrawn in place.
  const bool may_redraw = !quiet && !request.verbose;
  const bool stdout_live = !request.json && may_redraw && CanRedraw(OutputStream::Out);
  if (stdout_live) m_live = OutputStream::Out;
  else if (may_redraw && CanRedraw(OutputStream::Err)) m_live = OutputStream::Err;
}

void PortLines::Plain(const PortRun& run, const std::string& text) const {
  if (m_live || m_quiet) return;
  SayOnStderr(run.port + ": " + text + "\n");
}

void PortLines::Draw(bool force) {
  if (!m_live) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - m_lastDraw < std::chrono::milliseconds(WAIT_SLICE_MS)) return;
  m_lastDraw = now;
  std::string block;
  // Moves the cursor back to the block's first row: after three lines it goes up three. The first
  // draw skips this, since terminals take a count of 0 as 1.
  if (m_drawnLines > 0) block += "\r\x1b[" + std::to_string(m_drawnLines) + "A";
  for (const PortRun& run : m_runs) {
    const std::string state = run.ended ? ResultText(run, m_request) : StateText(run);
    // Each row is cleared before it is written, so a shorter state leaves no tail of the longer
    // one.
    block += "\r\x1b[K" + Padded(run.port, m_portWidth) + "  " + state + "\n";
  }
  m_drawnLines = m_runs.size();
  WriteLive(*m_live, block);
}
