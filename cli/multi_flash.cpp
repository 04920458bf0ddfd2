// Several ports at once. The engine runs one job per process; parallel runs are
// separate processes of this program, so that each has its own job state, its own
// port and its own closing sequence, and a run that fails cannot disturb the others.
#include "cli/multi_flash.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/json_view.h"
#include "cli/port_auto.h"
#include "cli/run.h"
#include "engine/constants.h"
#include "engine/image_check.h"
#include "engine/job_state.h"
#include "engine/platform/children.h"
#include "engine/platform/devices.h"
#include "engine/platform/console.h"
#include "engine/platform/errors.h"
#include "engine/platform/serial.h"
#include "engine/platform/stop.h"
#include "engine/port_search.h"
#include "engine/readback.h"
#include "engine/result.h"

using namespace tovrak;
using platform::ChildGroup;
using platform::OutputStream;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char PORTS_HELP[] =
    "serial port of the bridge: COM3, ttyUSB0 or a device path (default: the port "
    "remembered in tovraktool.ini); give it more than once to write the same image "
    "through several bridges at once, one run per port; auto-all: every USB serial "
    "adapter that no other program holds and on which a bridge answers (probing sends a "
    "break and \"AT\" down each adapter)";
constexpr int WAIT_SLICE_MS = 100;          // how often the lines are redrawn at most
constexpr int PLAIN_PERCENT_STEP = 5;       // piped: a progress line every 5 %
constexpr char STOP_NOTE[] =
    "tovraktool-cli: stopping every run; each bridge is taken out of flash mode first "
    "(press Ctrl-C again to quit at once)\n";

// Collects what the image check reports, to be shown as a single run shows it.
class CollectingView final : public LogView, public FrontEnd {
 public:
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override { m_text.append(text); }
  void Replace(std::string_view text) override { m_text.assign(text); }
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

// What the parent knows of one port's run, from its child's events.
struct PortRun {
  std::string port;
  std::string pending;  // output not yet ended by a line end
  std::string run;      // the run of the latest event ("flash", "verify")
  std::string phase = "starting";
  int pages_done = 0;
  int pages_to_send = 0;
  double seconds_left = 0.0;
  int flash_pages = 0;  // pages written by the flashing run
  int checked_pages = 0;  // pages checked by the verify run
  bool flash_ok = false;
  std::string failure;  // first line of what the failing run appended
  bool failure_open = false;  // the next append may give the failure line
  std::vector<std::string> notes;
  int last_plain_percent = -1;
  bool ended = false;
  int status = -1;
  double seconds = 0.0;
};

std::string FirstLine(std::string_view text) {
  std::size_t start = text.find_first_not_of('\n');
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find('\n')));
}

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

int PercentOf(const PortRun& run) {
  if (run.pages_to_send <= 0) return 0;
  return static_cast<int>(run.pages_done * 100.0 / run.pages_to_send);
}

// The state of a port as one line: "flashing  45.20%  12.3 s left".
std::string StateText(const PortRun& run) {
  if (run.ended) return "done";
  if (run.phase == "erasing") return "erasing   " + Fixed(run.seconds_left, 0) + " s";
  // The last page's progress comes once the bridge has acknowledged it: what is left is
  // the closing sequence (and, with --verify, the check).
  if (run.phase == "flashing" && run.pages_to_send > 0 && run.pages_done + 1 >= run.pages_to_send)
    return "closing";
  if (run.phase == "flashing" || run.phase == "verifying" || run.phase == "reading") {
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
  if (!run.failure.empty()) return run.failure;
  if (run.status > 128) return "ended by signal " + std::to_string(run.status - 128);
  return std::string(JsonResultName(run.status));
}

int PagesShown(const PortRun& run, const SeveralPortsRequest& request) {
  return request.command == SeveralPortsRequest::Command::Verify ? run.checked_pages
                                                                  : run.flash_pages;
}

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

class SeveralPorts {
 public:
  SeveralPorts(const SeveralPortsRequest& request, std::string program_name)
      : m_request(request), m_programName(std::move(program_name)) {
    for (const std::string& port : request.ports) {
      PortRun run;
      run.port = port;
      m_runs.push_back(std::move(run));
    }
    for (const PortRun& run : m_runs) m_portWidth = std::max(m_portWidth, run.port.size());
    m_quiet = request.quiet;
    const bool stdout_live = !request.json && !m_quiet && platform::IsTerminal(OutputStream::Out);
    if (stdout_live) m_live = OutputStream::Out;
    else if (!m_quiet && platform::IsTerminal(OutputStream::Err)) m_live = OutputStream::Err;
  }

  int Run(const std::string& program);

 private:
  std::vector<std::string> ChildArgs(std::size_t index) const;
  void TakeOutput(PortRun& run, std::string_view bytes);
  void TakeEvent(PortRun& run, const std::string& line);
  void Plain(const PortRun& run, const std::string& text);
  void Draw(bool force);
  void Table();

  const SeveralPortsRequest& m_request;
  std::string m_programName;  // argv[0] of the children
  std::vector<PortRun> m_runs;
  std::size_t m_portWidth = 4;
  std::optional<OutputStream> m_live;
  bool m_quiet = false;  // --quiet: no lines per port, the table only
  std::size_t m_drawnLines = 0;
  Clock::time_point m_lastDraw{};
  std::atomic<bool> m_stopRequested{false};
};

std::vector<std::string> SeveralPorts::ChildArgs(std::size_t index) const {
  const bool flash = m_request.command == SeveralPortsRequest::Command::Flash;
  std::vector<std::string> args{m_programName, flash ? "flash" : "verify", "--json", "--port",
                                m_request.ports[index]};
  if (flash && m_request.verify) args.push_back("--verify");
  if (flash && m_request.strict_timing) args.push_back("--strict-timing");
  if (!m_request.trace.empty()) {
    args.push_back("--trace");
    args.push_back(m_request.trace + "." + std::to_string(index + 1));
  }
  args.push_back("--");
  args.push_back(m_request.image);
  return args;
}

void SeveralPorts::Plain(const PortRun& run, const std::string& text) {
  if (m_live || m_quiet) return;
  platform::WriteAll(OutputStream::Err, run.port + ": " + text + "\n");
}

void SeveralPorts::TakeEvent(PortRun& run, const std::string& line) {
  const std::optional<JsonEvent> event = ParseJsonEvent(line);
  if (!event) return;
  if (m_request.json) {
    // The child's event as it came, with the port in front.
    platform::WriteAll(OutputStream::Out,
                       "{\"port\":" + JsonQuote(run.port) + "," + line.substr(line.find('{') + 1) +
                           "\n");
  }
  const std::string kind = event->String("event");
  if (!event->String("run").empty()) run.run = event->String("run");
  if (kind == "phase") {
    run.phase = event->String("phase");
    run.last_plain_percent = -1;
    Plain(run, run.phase);
  } else if (kind == "progress") {
    run.phase = event->String("phase");
    run.pages_done = static_cast<int>(event->Number("pages_done"));
    run.pages_to_send = static_cast<int>(event->Number("pages_to_send"));
    run.seconds_left = event->Number("seconds_left");
    // The job reports a page's progress once the bridge has acknowledged it, with the
    // count before it: that page makes one more.
    if (run.phase == "flashing") run.flash_pages = run.pages_done + 1;
    if (run.phase == "verifying") run.checked_pages = run.pages_done;
    if (run.phase == "flashing" || run.phase == "verifying" || run.phase == "reading") {
      const int step = PercentOf(run) / PLAIN_PERCENT_STEP * PLAIN_PERCENT_STEP;
      if (step > run.last_plain_percent) {
        run.last_plain_percent = step;
        if (step > 0) Plain(run, StateText(run));
      }
    }
  } else if (kind == "log") {
    if (event->String("op") == "replace") {
      run.failure_open = true;
    } else if (run.failure_open) {
      const std::string first = FirstLine(event->String("text"));
      if (!first.empty()) {
        run.failure = first;
        run.failure_open = false;
      }
    }
  } else if (kind == "note") {
    run.notes.push_back(event->String("text"));
  } else if (kind == "start") {
    run.failure.clear();
    run.failure_open = true;
  } else if (kind == "result") {
    const int status = static_cast<int>(event->Number("status", -1));
    if (run.run == "flash" && status == RUN_OK) {
      run.flash_ok = true;
      run.flash_pages = run.pages_to_send;
    }
    if (run.run == "verify" && status == RUN_OK) run.checked_pages = run.pages_to_send;
  }
}

void SeveralPorts::TakeOutput(PortRun& run, std::string_view bytes) {
  run.pending.append(bytes);
  std::size_t end;
  while ((end = run.pending.find('\n')) != std::string::npos) {
    const std::string line = run.pending.substr(0, end);
    run.pending.erase(0, end + 1);
    TakeEvent(run, line);
  }
}

void SeveralPorts::Draw(bool force) {
  if (!m_live) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - m_lastDraw < std::chrono::milliseconds(WAIT_SLICE_MS)) return;
  m_lastDraw = now;
  std::string block;
  if (m_drawnLines > 0) block += "\r\x1b[" + std::to_string(m_drawnLines) + "A";
  for (const PortRun& run : m_runs) {
    const std::string state = run.ended ? ResultText(run, m_request) : StateText(run);
    block += "\r\x1b[K" + Padded(run.port, m_portWidth) + "  " + state + "\n";
  }
  m_drawnLines = m_runs.size();
  platform::WriteAll(*m_live, block);
}

void SeveralPorts::Table() {
  const char* pages_title =
      m_request.command == SeveralPortsRequest::Command::Verify ? "checked" : "pages";
  std::size_t result_width = 6;
  for (const PortRun& run : m_runs)
    result_width = std::max(result_width, ResultText(run, m_request).size());
  std::string table = "\n" + Padded("port", m_portWidth) + "  " + Padded("result", result_width) +
                      "  " + Padded(pages_title, 7) + "  seconds\n";
  for (const PortRun& run : m_runs) {
    std::string pages = std::to_string(PagesShown(run, m_request));
    pages.insert(0, pages.size() < 7 ? 7 - pages.size() : 0, ' ');
    std::string seconds = Fixed(run.seconds, 1);
    seconds.insert(0, seconds.size() < 7 ? 7 - seconds.size() : 0, ' ');
    table += Padded(run.port, m_portWidth) + "  " + Padded(ResultText(run, m_request), result_width) +
             "  " + pages + "  " + seconds + "\n";
  }
  // The system's reasons (a port that did not open, for one) of the runs that failed.
  for (const PortRun& run : m_runs) {
    if (run.status == RUN_OK || run.status == RUN_ABORTED) continue;
    for (const std::string& note : run.notes)
      table += run.port + ": " + (note.empty() || note.back() != '\n' ? note + "\n" : note);
  }
  platform::WriteAll(m_request.json ? OutputStream::Err : OutputStream::Out, table);
}

int SeveralPorts::Run(const std::string& program) {
  // Created before the children and the stop thread start: the stop signals become
  // events here, and every child takes them itself (ChildGroup).
  platform::StopEvents stops;
  ChildGroup children;
  std::vector<Clock::time_point> started(m_runs.size());
  for (std::size_t i = 0; i < m_runs.size(); ++i) {
    int error_number = 0;
    started[i] = Clock::now();
    if (children.Start(program, ChildArgs(i), &error_number) < 0) {
      // The ones started so far are asked to stop, and end as they do.
      const std::string line = "tovraktool-cli: cannot start a run for " + m_runs[i].port + ": " +
                               platform::ErrorText(error_number) + "\n";
      platform::WriteAll(OutputStream::Err, line);
      children.Signal(platform::StopRequest::Terminate);
      while (children.Running() > 0) children.Wait(WAIT_SLICE_MS);
      return RUN_FILE_ERROR;
    }
  }

  // A first request (Ctrl-C, SIGTERM, and whatever else the platform takes as one) is
  // passed on to every run as a stop that takes the bridge out of flash mode; a second
  // Ctrl-C ends the runs at once, as it ends a single run.
  std::jthread stop_thread([&] {
    bool stop_requested = false;
    for (;;) {
      const platform::StopRequest request = stops.Wait();
      if (request == platform::StopRequest::None) return;
      if (stop_requested) {
        if (request == platform::StopRequest::Interrupt)
          children.Signal(platform::StopRequest::Interrupt);
        continue;
      }
      stop_requested = true;
      m_stopRequested.store(true);
      children.Signal(platform::StopRequest::Terminate);
    }
  });

  Draw(true);
  bool stop_noted = false;
  while (children.Running() > 0) {
    // Written here, not on the stop thread, so that lines never run into each other.
    if (m_stopRequested.load() && !stop_noted) {
      stop_noted = true;
      if (!m_live) platform::WriteAll(OutputStream::Err, STOP_NOTE);
      if (m_request.json) EmitJsonNote(STOP_NOTE);
    }
    for (ChildGroup::Event& event : children.Wait(WAIT_SLICE_MS)) {
      PortRun& run = m_runs[std::size_t(event.child)];
      if (event.kind == ChildGroup::Event::Kind::Output) {
        TakeOutput(run, event.bytes);
        continue;
      }
      if (!run.pending.empty()) TakeEvent(run, run.pending);
      run.pending.clear();
      run.ended = true;
      run.status = event.exit_status;
      run.seconds = std::chrono::duration<double>(Clock::now() - started[std::size_t(event.child)])
                        .count();
      Plain(run, ResultText(run, m_request));
      Draw(true);
    }
    Draw(false);
  }
  stops.Wake();
  stop_thread.join();

  Table();
  const bool all_ok = std::all_of(m_runs.begin(), m_runs.end(),
                                  [](const PortRun& run) { return run.status == RUN_OK; });
  const int status = all_ok ? int(RUN_OK) : int(RUN_SOME_PORTS_FAILED);
  if (m_request.json) {
    for (const PortRun& run : m_runs) {
      platform::WriteAll(
          OutputStream::Out,
          "{\"event\":\"port_result\",\"port\":" + JsonQuote(run.port) +
              ",\"status\":" + std::to_string(run.status) + ",\"text\":" +
              JsonQuote(ResultText(run, m_request)) + ",\"pages\":" +
              std::to_string(PagesShown(run, m_request)) + ",\"seconds\":" + Fixed(run.seconds, 2) +
              "}\n");
    }
    const bool flash = m_request.command == SeveralPortsRequest::Command::Flash;
    platform::WriteAll(OutputStream::Out,
                       std::string("{\"event\":\"result\",\"run\":\"") + (flash ? "flash" : "verify") +
                           "\",\"status\":" + std::to_string(status) + ",\"result\":\"" +
                           (all_ok ? "ok" : "failed") + "\"}\n");
  }
  return status;
}

// `--port auto-all`: every USB serial adapter on which a bridge answers the AT check,
// found as `--port auto` finds its one bridge (a busy adapter is never opened). Says on
// stderr what was tried.
std::vector<std::string> BridgesOnUsbAdapters() {
  std::vector<std::string> candidates;
  for (const platform::SerialDeviceInfo& adapter :
       platform::UsbSerialAdapters(platform::ListSerialDevices()))
    candidates.push_back(adapter.by_id.empty() ? adapter.path : adapter.by_id);
  const BridgeSearch search = SearchForBridge(candidates);
  std::string report = "tovraktool-cli: --port auto-all: tried:\n";
  for (const PortProbe& probe : search.tried)
    report += "  " + Printable(probe.port) + "  " + ProbeText(probe.result, false) + "\n";
  if (search.answering.empty()) report += "  no bridge answered\n";
  platform::WriteAll(OutputStream::Err, report);
  return search.answering;
}

// The device a port name stands for, to find a port given twice under two names.
std::string DeviceOf(const std::string& port) {
  const std::string path = platform::DevicePathForPortName(port);
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

}  // namespace

bool IsSeveralPorts(const std::vector<std::string>& ports) {
  return ports.size() > 1 || (ports.size() == 1 && ports.front() == PORT_AUTO_ALL);
}

CLI::Option* AddPortsOption(CLI::App& command, std::vector<std::string>& ports, bool& quiet) {
  AddQuietOption(command, quiet);
  return command.add_option("--port", ports, PORTS_HELP)->type_name("NAME")->allow_extra_args(false);
}

int RunOnSeveralPorts(const SeveralPortsRequest& request, const std::string& program_name) {
  const OutputStream human = request.json ? OutputStream::Err : OutputStream::Out;

  // One check for all runs, before any bridge is touched: an image that one run
  // would refuse, every run would.
  CollectingView check_view;
  BindFrontEnd(static_cast<FrontEnd*>(&check_view));
  const unsigned checked = CheckImageForRuns(request.image);
  BindFrontEnd(nullptr);
  if (checked != RUN_OK) {
    platform::WriteAll(human, check_view.Text());
    if (request.json) {
      platform::WriteAll(OutputStream::Out,
                         "{\"event\":\"log\",\"run\":\"check\",\"op\":\"append\",\"text\":" +
                             JsonQuote(check_view.Text()) + "}\n{\"event\":\"result\",\"run\":"
                             "\"check\",\"status\":" + std::to_string(checked) + ",\"result\":" +
                             JsonQuote(JsonResultName(int(checked))) + "}\n");
    }
    return int(checked);
  }

  SeveralPortsRequest expanded = request;
  const bool auto_all = std::find(request.ports.begin(), request.ports.end(),
                                  std::string(PORT_AUTO_ALL)) != request.ports.end();
  if (auto_all && request.ports.size() > 1) {
    platform::WriteAll(OutputStream::Err,
                       "tovraktool-cli: --port auto-all takes every bridge; name no other port\n");
    return RUN_USAGE_ERROR;
  }
  if (auto_all) {
    expanded.ports = BridgesOnUsbAdapters();
    if (expanded.ports.empty()) return RUN_PORT_ERROR;
  }

  for (std::size_t i = 0; i < expanded.ports.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (DeviceOf(expanded.ports[i]) == DeviceOf(expanded.ports[j])) {
        platform::WriteAll(OutputStream::Err, "tovraktool-cli: " + expanded.ports[j] + " and " +
                                                  expanded.ports[i] + " are the same port\n");
        return RUN_USAGE_ERROR;
      }
    }
  }

  const std::string program = platform::OwnProgramPath();
  if (program.empty()) {
    platform::WriteAll(OutputStream::Err, "tovraktool-cli: cannot find its own program file\n");
    return RUN_FILE_ERROR;
  }
  SeveralPorts several(expanded, program_name);
  return several.Run(program);
}
