// Several ports at once. The engine runs one job per process; parallel runs are
// separate processes of this program, so that each has its own job state, its own
// port and its own closing sequence, and a run that fails cannot disturb the others.
// This file starts the children and passes stops on to them; what a port's events
// make of its state is cli/port_run.h, the lines while they run cli/port_lines.h, and
// what is written at the end cli/port_table.h.
#include "cli/multi_flash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/console_out.h"
#include "cli/json_line.h"
#include "cli/json_view.h"
#include "cli/port_auto.h"
#include "cli/port_lines.h"
#include "cli/port_run.h"
#include "cli/port_table.h"
#include "cli/output_options.h"
#include "cli/run.h"
#include "cli/run_state.h"
#include "engine/image_check.h"
#include "engine/job_state.h"
#include "engine/platform/children.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
#include "engine/platform/serial.h"
#include "engine/platform/stop.h"
#include "engine/port_search.h"
#include "engine/result.h"
#include "engine/trace.h"

using namespace tovrak;
using platform::ChildGroup;
using platform::OutputStream;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr char PORTS_HELP[] =
    "serial port of the bridge: COM3, ttyUSB0 or a device path (default: the port "
    "remembered in tovraktool.ini); give it more than once to write the same image "
    "through several bridges at once, one run per port; auto-all: every USB serial "
    "adapter of a kind bridge boards carry that no other program holds and on which a "
    "bridge answers (probing sends a "
    "break and \"AT\" down each adapter)";
constexpr int WAIT_SLICE_MS = 100;  // how long a wait for the children lasts at most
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

// The trace file of the run in row `row` of the table: FILE.1, FILE.2, ...
std::string TracePathOf(const std::string& trace, std::size_t row) {
  return trace + "." + std::to_string(row + 1);
}

// Makes the trace file of every row as a run makes its own (cli/output_options.h), so
// that a file that cannot be made is found before any bridge is touched; the run then
// replaces it. False after it said why.
bool MakeTraceFiles(const SeveralPortsRequest& request, std::size_t rows) {
  for (std::size_t row = 0; row < rows; ++row) {
    OutputOptions options;
    options.trace = TracePathOf(request.trace, row);
    options.json = request.json;
    std::unique_ptr<WireTrace> trace;
    if (ApplyOutputOptions(options, trace) != RUN_OK) return false;
  }
  return true;
}

void RemoveTraceFile(const SeveralPortsRequest& request, std::size_t row) {
  std::error_code error;
  std::filesystem::remove(TracePathOf(request.trace, row), error);
}

void RemoveTraceFiles(const SeveralPortsRequest& request, std::size_t rows) {
  if (request.trace.empty()) return;
  for (std::size_t row = 0; row < rows; ++row) RemoveTraceFile(request, row);
}

// The row of an adapter on which auto-all found no bridge: it gets no run, and fails
// the command as a run that found no bridge would. A kit left in flash mode by an
// interrupted run is such an adapter.
void EndWithoutRun(PortRun& run, const ProbeResult& probe) {
  run.ended = true;
  run.status = RUN_PORT_ERROR;
  run.failure = ProbeText(probe, false);
  if (probe.state == ProbeState::NoAnswer) {
    run.notes.push_back(NoAnswerHint("no bridge answered", run.port));
  }
}

class SeveralPorts {
 public:
  // `rows`: one per port, in the order of the table; a row that has already ended (an
  // adapter on which no bridge answered) gets no run.
  SeveralPorts(const SeveralPortsRequest& request, std::string program_name,
               std::vector<PortRun> rows)
      : m_request(request), m_programName(std::move(program_name)), m_runs(std::move(rows)),
        m_lines(m_runs, request, request.quiet) {}

  int Run(const std::string& program);

 private:
  std::vector<std::string> ChildArgs(std::size_t row) const;
  void TakeEvent(PortRun& run, const std::string& line);
  int Status() const;

  const SeveralPortsRequest& m_request;
  std::string m_programName;  // argv[0] of the children
  std::vector<PortRun> m_runs;
  PortLines m_lines;
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_quitAtOnce{false};  // a second Ctrl-C was passed on to the runs
};

std::vector<std::string> SeveralPorts::ChildArgs(std::size_t row) const {
  const bool flash = m_request.command == SeveralPortsRequest::Command::Flash;
  std::vector<std::string> args{m_programName, flash ? "flash" : "verify", "--json", "--port",
                                m_runs[row].port};
  if (flash && !m_request.verify) args.push_back("--no-verify");
  if (flash && m_request.strict_timing) args.push_back("--strict-timing");
  if (m_request.any_image) args.push_back("--any-image");
  // A child's stderr is the null device: its exchanges come as events (TakeEvent).
  if (m_request.verbose) args.push_back("--wire-events");
  if (!m_request.trace.empty()) {
    args.push_back("--trace");
    args.push_back(TracePathOf(m_request.trace, row));
  }
  args.push_back("--");
  args.push_back(m_request.image);
  return args;
}

void SeveralPorts::TakeEvent(PortRun& run, const std::string& line) {
  const std::optional<JsonEvent> event = ParseJsonEvent(line);
  if (!event) return;
  // -v: a line of the run's exchanges, on stderr only, after its port.
  if (event->String("event") == "wire") {
    SayOnStderr(run.port + ": " + event->String("line") + "\n");
    return;
  }
  // The child's event as it came, with the port in front; its result is never dropped.
  if (m_request.json) {
    const std::string shown = JsonLineWithFirst({{"port", run.port}}, line);
    if (event->String("event") == "result") WriteWhole(shown);
    else WriteLive(OutputStream::Out, shown);
  }
  const std::string plain = FoldEvent(run, *event);
  if (!plain.empty()) m_lines.Plain(run, plain);
}

// A stop ends the command as it ends a single run, whatever the runs it stopped say.
int SeveralPorts::Status() const {
  const bool all_ok = std::all_of(m_runs.begin(), m_runs.end(),
                                  [](const PortRun& run) { return run.status == RUN_OK; });
  if (all_ok) return RUN_OK;
  return m_stopRequested.load() ? int(RUN_ABORTED) : int(RUN_SOME_PORTS_FAILED);
}

int SeveralPorts::Run(const std::string& program) {
  // Created before the children and the stop thread start: the stop signals become
  // events here, and every child takes them itself (ChildGroup).
  platform::StopEvents stops;
  ChildGroup children;
  std::vector<std::size_t> row_of_child;
  std::vector<SteadyClock::time_point> started;
  for (std::size_t i = 0; i < m_runs.size(); ++i) {
    if (m_runs[i].ended) continue;
    int error_number = 0;
    started.push_back(SteadyClock::now());
    if (children.Start(program, ChildArgs(i), &error_number) < 0) {
      // The ones started so far are asked to stop, and end as they do.
      SayOnStderr("tovraktool-cli: cannot start a run for " + m_runs[i].port + ": " +
                  platform::ErrorText(error_number) + "\n");
      children.Signal(platform::StopRequest::Terminate);
      while (children.Running() > 0) children.Wait(WAIT_SLICE_MS);
      return RUN_FILE_ERROR;
    }
    m_runs[i].started = true;
    row_of_child.push_back(i);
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
        if (request == platform::StopRequest::Interrupt) {
          // Before the signal: every run it ends is reaped after this is set.
          m_quitAtOnce.store(true);
          children.Signal(platform::StopRequest::Interrupt);
        }
        continue;
      }
      stop_requested = true;
      m_stopRequested.store(true);
      NoteStopRequested();
      children.Signal(platform::StopRequest::Terminate);
    }
  });

  // Nothing in this loop waits for stdout or stderr (cli/console_out.h): a reader that
  // takes nothing holds up neither the children, which end and are reaped here, nor a
  // stop.
  m_lines.Draw(true);
  bool stop_noted = false;
  while (children.Running() > 0) {
    std::vector<ChildGroup::Event> events = children.Wait(WAIT_SLICE_MS);
    // Written here, not on the stop thread, so that lines never run into each other;
    // and before the events, so that it comes before what the runs say of the stop
    // (the flag is set before they are asked to stop).
    if (m_stopRequested.load() && !stop_noted) {
      stop_noted = true;
      if (!m_lines.Live()) SayOnStderr(STOP_NOTE);
      if (m_request.json) EmitJsonNote(STOP_NOTE);
    }
    for (ChildGroup::Event& event : events) {
      const std::size_t row = row_of_child[std::size_t(event.child)];
      PortRun& run = m_runs[row];
      if (event.kind == ChildGroup::Event::Kind::Output) {
        for (const std::string& line : TakeLines(run, event.bytes)) TakeEvent(run, line);
        continue;
      }
      if (!run.pending.empty()) TakeEvent(run, run.pending);
      run.pending.clear();
      run.ended = true;
      run.quit_at_once = m_quitAtOnce.load();
      run.status = event.exit_status;
      run.seconds =
          std::chrono::duration<double>(SteadyClock::now() - started[std::size_t(event.child)]).count();
      m_lines.Plain(run, ResultText(run, m_request));
      m_lines.Draw(true);
    }
    m_lines.Draw(false);
  }
  stops.Wake();
  stop_thread.join();

  const int status = Status();
  const std::string table = PortTable(m_runs, m_request);
  if (m_request.json) {
    SayOnStderr(table);
    WriteWhole(PortResultEvents(m_runs, m_request));
    EmitJsonCommandResult(CommandResultEvent(m_request, status));
  } else {
    WriteWhole(table);
  }
  // The children's stderr goes nowhere: the state of every kit is said here, last.
  for (const PortRun& run : m_runs) SayLastLine(run.port + ": " + PortState(run, m_request) + "\n");
  return status;
}

// The device a port name stands for, to find a port given twice under two names.
std::string DeviceOf(const std::string& port) {
  const std::string path = platform::DevicePathForPortName(port);
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(platform::PathOf(path), error);
  return error ? path : platform::Utf8Of(resolved);
}

}  // namespace

bool IsSeveralPorts(const std::vector<std::string>& ports) {
  return ports.size() > 1 || (ports.size() == 1 && ports.front() == PORT_AUTO_ALL);
}

tovrak_cli::Option AddPortsOption(tovrak_cli::Command command, std::vector<std::string>& ports,
                                  bool& quiet) {
  AddQuietOption(command, quiet);
  return command.AddOption("--port", ports, PORTS_HELP).TypeName("NAME").OneValueEach();
}

namespace {

// RunOnSeveralPorts; `said` is set once the state of the kits has been said (by the
// runs, or by the check of the image).
int RunOnPorts(const SeveralPortsRequest& request, const std::string& program_name,
               bool& said) {
  // One check for all runs, before any bridge is touched: an image that one run
  // would refuse, every run would.
  CollectingView check_view;
  const unsigned checked = CheckImageForRuns(check_view, request.image, request.any_image);
  if (checked != RUN_OK) {
    // The refusal on stderr whatever stdout gets, and the state of every kit: untouched.
    said = true;
    const std::string state = StateBeforeRun(request.command == SeveralPortsRequest::Command::Verify
                                                 ? RunKind::Verify
                                                 : RunKind::Flash);
    SayOnStderr(check_view.Text());
    SayLastLine(StateLine(state));
    if (!request.json) {
      WriteWhole(check_view.Text());
      return int(checked);
    }
    WriteLive(OutputStream::Out,
              JsonLine({{"event", "log"}, {"run", "check"}, {"op", "append"}, {"text", check_view.Text()}}));
    EmitJsonCommandResult(JsonLine({{"event", "result"},
                                    {"run", "check"},
                                    {"status", checked},
                                    {"result", JsonResultName(int(checked))},
                                    {"state", state}}));
    return int(checked);
  }

  const bool auto_all = std::find(request.ports.begin(), request.ports.end(),
                                  std::string(PORT_AUTO_ALL)) != request.ports.end();
  if (auto_all && request.ports.size() > 1) {
    SayOnStderr("tovraktool-cli: --port auto-all takes every bridge; name no other port\n");
    return RUN_USAGE_ERROR;
  }
  for (std::size_t i = 0; i < request.ports.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (DeviceOf(request.ports[i]) == DeviceOf(request.ports[j])) {
        SayOnStderr("tovraktool-cli: " + request.ports[j] + " and " + request.ports[i] +
                    " are the same port\n");
        return RUN_USAGE_ERROR;
      }
    }
  }
  const std::string program = platform::OwnProgramPath();
  if (program.empty()) {
    SayOnStderr("tovraktool-cli: cannot find its own program file\n");
    return RUN_FILE_ERROR;
  }

  // Every row of the table, in order: the ports named, or every adapter auto-all tries.
  std::vector<PortRun> rows;
  const std::vector<std::string> ports = auto_all ? UsbAdapterNames() : request.ports;
  for (const std::string& port : ports) {
    PortRun run;
    run.port = port;
    rows.push_back(std::move(run));
  }
  // Each run's trace file is made here, before any bridge is touched (the probes of
  // auto-all included): a folder that takes none stops the command, not one run in
  // the middle of the others.
  if (!request.trace.empty() && !MakeTraceFiles(request, rows.size())) return RUN_FILE_ERROR;
  if (auto_all) {
    if (rows.empty()) {
      SayOnStderr("tovraktool-cli: --port auto-all: no USB serial adapter found\n");
      return RUN_PORT_ERROR;
    }
    // -v: the probes come before the runs, each line after "auto-all: " (the note that
    // opens a port names it).
    WireTrace probes;
    if (request.verbose) {
      probes.OnReadableLine(
          [](const std::string& line) { SayOnStderr(std::string(PORT_AUTO_ALL) + ": " + line + "\n"); });
    }
    const BridgeSearch search = FindBridgesOnUsbAdapters(ports, request.verbose ? &probes : nullptr);
    if (search.answering.empty()) {
      RemoveTraceFiles(request, rows.size());
      return RUN_PORT_ERROR;
    }
    for (std::size_t i = 0; i < rows.size() && i < search.tried.size(); ++i) {
      const ProbeResult& probe = search.tried[i].result;
      if (probe.state == ProbeState::BridgeAnswers) continue;
      EndWithoutRun(rows[i], probe);
      if (!request.trace.empty()) RemoveTraceFile(request, i);
    }
  }
  said = true;
  SeveralPorts several(request, program_name, std::move(rows));
  return several.Run(program);
}

}  // namespace

int RunOnSeveralPorts(const SeveralPortsRequest& request, const std::string& program_name) {
  bool said = false;
  const int status = RunOnPorts(request, program_name, said);
  if (said) return status;
  // Ended before any port got a run: no kit was touched.
  const RunKind kind =
      request.command == SeveralPortsRequest::Command::Verify ? RunKind::Verify : RunKind::Flash;
  OutputOptions output;
  output.json = request.json;
  output.quiet = request.quiet;
  return EndedBeforeRun(kind, RunResult(status), output);
}
