// The several-ports command's lines while its runs go on: on a terminal one line per
// port, redrawn in place; otherwise plain lines "PORT: TEXT" on stderr as the runs
// reach a phase, a 5 % step or their end. --quiet shows neither. Not for concurrent
// use: the command serialises the calls (cli/port_view.h, PortView::Shared).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/multi_flash.h"
#include "cli/port_run.h"
#include "engine/platform/console.h"

class PortLines {
 public:
  // Draws live on stdout when that is a terminal and carries no JSON, else on stderr
  // when that is one; plain lines when neither is, or with -v (request.verbose).
  PortLines(const std::vector<PortRun>& runs, const SeveralPortsRequest& request, bool quiet);

  const SeveralPortsRequest& Request() const { return m_request; }

  // Whether the lines are redrawn on a terminal (and plain lines are left out).
  bool Live() const { return m_live.has_value(); }

  // A plain line for `run`; nothing when live or quiet.
  void Plain(const PortRun& run, const std::string& text) const;

  // Redraws the block of lines, at most every WAIT_SLICE_MS unless `force`.
  void Draw(bool force);

 private:
  const std::vector<PortRun>& m_runs;
  const SeveralPortsRequest& m_request;
  bool m_quiet = false;
  std::optional<platform::OutputStream> m_live;
  std::size_t m_portWidth = 4;
  std::size_t m_drawnLines = 0;
  std::chrono::steady_clock::time_point m_lastDraw{};
};

// `text` filled up with blanks to `width`.
std::string Padded(std::string text, std::size_t width);

// The width of the port column: the longest port name, at least 4.
std::size_t PortWidth(const std::vector<PortRun>& runs);
