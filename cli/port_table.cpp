/*
 * Builds the closing output of a several-ports command as strings and leaves the writing to its
 * caller. The table takes two passes over the rows, one to find the column widths and one to fill
 * them. The JSON events take their text from the same ResultText as the table, so both forms give
 * the same outcome for a port.
 */
#include "cli/port_table.h"

#include <algorithm>

#include "cli/json_line.h"
#include "cli/port_lines.h"
#include "engine/result.h"

using namespace tovrak;

namespace {

constexpr std::size_t NUMBER_WIDTH = 7;  // the pages and seconds columns

// The size is compared before subtracting because it is unsigned: 8 characters against a width of
// 7 would wrap to a huge count. A longer text is kept whole and just shifts its row.
std::string RightAligned(std::string text) {
  text.insert(0, text.size() < NUMBER_WIDTH ? NUMBER_WIDTH - text.size() : 0, ' ');
  return text;
}

}  // namespace

std::string PortTable(const std::vector<PortRun>& runs, const SeveralPortsRequest& request) {
  const std::size_t port_width = PortWidth(runs);
  const char* pages_title =
      request.command == SeveralPortsRequest::Command::Verify ? "checked" : "pages";
  // 6 is the length of the heading "result", so the column is at least as wide as its title.
  std::size_t result_width = 6;
  for (const PortRun& run : runs)
    result_width = std::max(result_width, ResultText(run, request).size());
  std::string table = "\n" + Padded("port", port_width) + "  " + Padded("result", result_width) +
                      "  " + Padded(pages_title, NUMBER_WIDTH) + "  seconds\n";
  for (const PortRun& run : runs) {
    table += Padded(run.port, port_width) + "  " + Padded(ResultText(run, request), result_width) +
             "  " + RightAligned(std::to_string(run.pages)) + "  " +
             RightAligned(Fixed(run.seconds, 1)) + "\n";
  }
  // The system's reasons (a port that did not open, for one) of the runs that failed.
  for (const PortRun& run : runs) {
    // Any other status counts as failed, the initial -1 of a row included.
    if (run.status == RUN_OK || run.status == RUN_ABORTED) continue;
    for (const std::string& note : run.notes)
      table += run.port + ": " + (note.empty() || note.back() != '\n' ? note + "\n" : note);
  }
  return table;
}

std::string PortResultEvents(const std::vector<PortRun>& runs, const SeveralPortsRequest& request) {
  std::string lines;
  for (const PortRun& run : runs) {
    lines += JsonLine({{"event", "port_result"},
                       {"port", run.port},
                       {"status", run.status},
                       {"text", ResultText(run, request)},
                       {"pages", run.pages}},
                      TwoDecimals{"seconds", run.seconds});
  }
  return lines;
}

std::string CommandResultEvent(const SeveralPortsRequest& request, int status) {
  const bool flash = request.command == SeveralPortsRequest::Command::Flash;
  // The word folds all failures into one; the status beside it keeps them apart.
  const char* result = status == RUN_OK ? "ok" : status == RUN_ABORTED ? "aborted" : "failed";
  return JsonLine({{"event", "result"},
                   {"run", flash ? "flash" : "verify"},
                   {"status", status},
                   {"result", result}});
}
