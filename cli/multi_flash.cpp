// Several ports at once: one run per port, each on a thread of its own with its own
// front end (its view, request, context and outcome: cli/port_view.h), all under the one
// stop the command owns. This file starts the runs, takes the stops and writes the
// end; what a port's row holds is cli/port_run.h, the lines while they run
// cli/port_lines.h, and what is written at the end cli/port_table.h.
#include "cli/multi_flash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/console_out.h"
#include "cli/json_line.h"
#include "cli/json_view.h"
#include "cli/port_auto.h"
#include "cli/port_lines.h"
#include "cli/port_reason.h"
#include "cli/port_run.h"
#include "cli/port_table.h"
#include "cli/port_view.h"
#include "cli/output_options.h"
#include "cli/run.h"
#include "cli/run_state.h"
#include "engine/image_check.h"
#include "engine/job_state.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
#include "engine/platform/serial.h"
#include "engine/platform/stop.h"
#include "engine/port_search.h"
#include "engine/procedures.h"
#include "engine/result.h"
#include "engine/result_meaning.h"
#include "engine/run_context.h"
#include "engine/trace.h"

using namespace tovrak;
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
constexpr int WAIT_SLICE_MS = 100;  // how often the lines are redrawn at most
// A second Ctrl-C: how long the end it writes may take to go out.
constexpr int QUIT_FLUSH_MS = 200;
constexpr char STOP_NOTE[] =
    "tovraktool-cli: stopping every run; each bridge is taken out of flash mode first "
    "(press Ctrl-C again to quit at once)\n";

// Collects what the image check reports, to be shown as a single run shows it.
class CollectingView final : public LogView {
 public:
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

// The trace of every row, as a single run makes its own (cli/output_options.h): the
// file FILE.n of --trace, whose header names the row's port, and a trace for the lines
// of -v; nullptr for a row that needs neither. Made before any bridge is touched, so
// that a file that cannot be made stops the command, not one run in the middle of the
// others. False after it said why.
bool MakeTraces(const SeveralPortsRequest& request, const std::vector<std::string>& ports,
                std::vector<std::unique_ptr<WireTrace>>& traces) {
  traces.clear();
  traces.resize(ports.size());
  for (std::size_t row = 0; row < ports.size(); ++row) {
    if (request.trace.empty()) {
      if (request.verbose) traces[row] = std::make_unique<WireTrace>();
      continue;
    }
    OutputOptions options;
    options.trace = TracePathOf(request.trace, row);
    options.json = request.json;
    options.command_line = request.command_line;
    if (ApplyOutputOptions(options, traces[row], ports[row]) != RUN_OK) return false;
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
  // adapter on which no bridge answered) gets no run. `traces`: each row's trace
  // (nullptr for none), made before any bridge was touched.
  SeveralPorts(const SeveralPortsRequest& request, std::vector<PortRun> rows,
               std::vector<std::unique_ptr<WireTrace>> traces)
      : m_request(request),
        m_kind(request.command == SeveralPortsRequest::Command::Verify ? RunKind::Verify
                                                                        : RunKind::Flash),
        m_runs(std::move(rows)),
        m_traces(std::move(traces)),
        m_lines(m_runs, request, request.quiet) {}

  int Run();

 private:
  RunRequest RequestOf(std::size_t row) const;
  void RunOne(PortView& view, RunRequest request);
  void TakeStops(platform::StopEvents& stops);
  [[noreturn]] void QuitAtOnce();
  void WriteEnd(int status);  // under the lock
  int Status() const;

  const SeveralPortsRequest& m_request;
  RunKind m_kind;  // of every run
  std::vector<PortRun> m_runs;
  std::vector<std::unique_ptr<PortView>> m_views;  // one per row that gets a run
  // After the views, so that every trace is closed before the view its errors go to.
  std::vector<std::unique_ptr<WireTrace>> m_traces;
  PortLines m_lines;
  PortView::Shared m_shared;
  std::condition_variable m_changed;  // a run ended, or a stop came
  std::size_t m_running = 0;          // runs started and not ended, under the lock
  // The one stop of every run (RunContext::stop): set at the first stop request.
  std::atomic<std::uint8_t> m_stopFlag{0};
  SteadyClock::time_point m_startedAt{};  // when the runs were started
};

RunRequest SeveralPorts::RequestOf(std::size_t row) const {
  const bool flash = m_kind == RunKind::Flash;
  return {.kind = m_kind,
          .verify = flash && m_request.verify,
          .any_image = m_request.any_image,
          .timing = flash && m_request.strict_timing ? LinkTiming::Strict : LinkTiming::Responsive,
          .trace = m_traces[row].get()};
}

void SeveralPorts::RunOne(PortView& view, RunRequest request) {
  const std::string port = view.context.port_name;
  view.request = request;
  view.Started();
  const auto result = static_cast<RunResult>(ProcedureFor(request.kind)(static_cast<FrontEnd*>(&view)));
  // The system's reason why a port did not open, as a single run gives it, below the
  // table.
  for (const ResultHint hint : ResultHints(FrontEndKind::CommandLine, request.kind, result,
                                           request.timing, view.outcome)) {
    if (hint != ResultHint::PortReason) continue;
    for (const std::string& line : PortFailureReasonLines(port)) view.Note(line);
  }
  view.Ended(result, RunStateText(request, result, view.outcome, port, m_request.image));
  {
    std::lock_guard<std::mutex> lock(m_shared.mutex);
    --m_running;
  }
  m_changed.notify_all();
}

// A first request (Ctrl-C, SIGTERM, and whatever else the platform takes as one) sets
// the stop of every run, which then takes its bridge out of flash mode; a second Ctrl-C
// ends the command at once, as it ends a single run. Returns when woken.
void SeveralPorts::TakeStops(platform::StopEvents& stops) {
  bool stop_requested = false;
  for (;;) {
    const platform::StopRequest request = stops.Wait();
    if (request == platform::StopRequest::None) return;
    if (stop_requested) {
      if (request == platform::StopRequest::Interrupt) QuitAtOnce();
      continue;
    }
    stop_requested = true;
    {
      // Under the lock, so that the command's note comes before anything the runs
      // say of the stop; the flag first, so that no line stands between it and them.
      std::lock_guard<std::mutex> lock(m_shared.mutex);
      m_stopFlag.store(1);
      NoteStopRequested();
      if (!m_lines.Live()) SayOnStderr(STOP_NOTE);
      if (m_request.json) EmitJsonNote(STOP_NOTE);
      for (std::size_t i = 0; i < m_runs.size(); ++i) {
        if (m_views[i] && !m_runs[i].ended) m_views[i]->Stopping(RUN_STOP_NOTE);
      }
    }
    m_changed.notify_all();
  }
}

// The second Ctrl-C: the end is written at once, without waiting for the runs, each
// run that has not ended as quit at once, and the program ends with the status of a
// stop. Its bridges may be left in flash mode; their state lines say so.
void SeveralPorts::QuitAtOnce() {
  std::unique_lock<std::mutex> lock(m_shared.mutex);
  const auto now = SteadyClock::now();
  for (PortRun& run : m_runs) {
    if (!run.started || run.ended) continue;
    run.quit_at_once = true;
    run.seconds = std::chrono::duration<double>(now - m_startedAt).count();
  }
  m_lines.Draw(true);
  WriteEnd(RUN_ABORTED);
  m_shared.closed = true;
  FinishJsonLines(m_request.json, JsonRunName(m_kind), RUN_ABORTED);
  EndProgramAtOnce(RUN_ABORTED, QUIT_FLUSH_MS);
}

// A stop ends the command as it ends a single run, whatever the runs it stopped say.
int SeveralPorts::Status() const {
  const bool all_ok = std::all_of(m_runs.begin(), m_runs.end(),
                                  [](const PortRun& run) { return run.status == RUN_OK; });
  if (all_ok) return RUN_OK;
  return m_stopFlag.load() ? int(RUN_ABORTED) : int(RUN_SOME_PORTS_FAILED);
}

void SeveralPorts::WriteEnd(int status) {
  const std::string table = PortTable(m_runs, m_request);
  if (m_request.json) {
    SayOnStderr(table);
    WriteWhole(PortResultEvents(m_runs, m_request));
    EmitJsonCommandResult(CommandResultEvent(m_request, status));
  } else {
    WriteWhole(table);
  }
  // The state of every kit, last.
  for (const PortRun& run : m_runs) SayLastLine(run.port + ": " + PortState(run, m_request) + "\n");
}

int SeveralPorts::Run() {
  m_views.resize(m_runs.size());
  for (std::size_t i = 0; i < m_runs.size(); ++i) {
    if (m_runs[i].ended) continue;
    auto view = std::make_unique<PortView>(m_runs[i], m_lines, m_shared, m_kind, m_request.json);
    view->context.image_path = m_request.image;
    view->context.port_name = m_runs[i].port;
    view->context.stop = StopToken(m_stopFlag);
    PortView* said_to = view.get();
    if (WireTrace* trace = m_traces[i].get()) {
      // -v: the run's exchanges on stderr, each line after its port.
      if (m_request.verbose) {
        const std::string port = m_runs[i].port;
        trace->OnReadableLine([this, port](const std::string& line) {
          std::lock_guard<std::mutex> lock(m_shared.mutex);
          if (!m_shared.closed) SayOnStderr(port + ": " + line + "\n");
        });
      }
      // Said with the run's other lines; the run goes on without its trace.
      const std::string path = TracePathOf(m_request.trace, i);
      trace->OnWriteError([said_to, path](int error) {
        said_to->Note("tovraktool-cli: the trace file " + path + " cannot be written any more: " +
                      platform::ErrorText(error) + "; the trace ends here, the run goes on\n");
      });
    }
    m_views[i] = std::move(view);
  }

  // Before the runs start, so that their threads take the stop signals as events too.
  platform::StopEvents stops;
  std::jthread stop_thread([&] { TakeStops(stops); });
  m_startedAt = SteadyClock::now();
  std::vector<std::jthread> workers;
  {
    std::lock_guard<std::mutex> lock(m_shared.mutex);
    m_lines.Draw(true);
    for (std::size_t i = 0; i < m_runs.size(); ++i) {
      if (!m_views[i]) continue;
      m_runs[i].started = true;
      ++m_running;
      workers.emplace_back([this, i, request = RequestOf(i)] { RunOne(*m_views[i], request); });
    }
  }
  // Nothing here waits for stdout or stderr (cli/console_out.h): a reader that takes
  // nothing holds up neither the runs nor a stop.
  {
    std::unique_lock<std::mutex> lock(m_shared.mutex);
    while (m_running > 0) {
      m_changed.wait_for(lock, std::chrono::milliseconds(WAIT_SLICE_MS));
      m_lines.Draw(false);
    }
  }
  for (std::jthread& worker : workers) worker.join();
  stops.Wake();
  stop_thread.join();

  const int status = Status();
  std::lock_guard<std::mutex> lock(m_shared.mutex);
  WriteEnd(status);
  m_shared.closed = true;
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
int RunOnPorts(const SeveralPortsRequest& request, bool& said) {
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

  // Every row of the table, in order: the ports named, or every adapter auto-all tries.
  std::vector<PortRun> rows;
  const std::vector<std::string> ports = auto_all ? UsbAdapterNames() : request.ports;
  for (const std::string& port : ports) {
    PortRun run;
    run.port = port;
    rows.push_back(std::move(run));
  }
  // Before any bridge is touched, the probes of auto-all included.
  std::vector<std::unique_ptr<WireTrace>> traces;
  if (!MakeTraces(request, ports, traces)) return RUN_FILE_ERROR;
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
      traces.clear();
      RemoveTraceFiles(request, rows.size());
      return RUN_PORT_ERROR;
    }
    for (std::size_t i = 0; i < rows.size() && i < search.tried.size(); ++i) {
      const ProbeResult& probe = search.tried[i].result;
      if (probe.state == ProbeState::BridgeAnswers) continue;
      EndWithoutRun(rows[i], probe);
      traces[i].reset();
      if (!request.trace.empty()) RemoveTraceFile(request, i);
    }
  }
  said = true;
  SeveralPorts several(request, std::move(rows), std::move(traces));
  return several.Run();
}

}  // namespace

int RunOnSeveralPorts(const SeveralPortsRequest& request) {
  bool said = false;
  const int status = RunOnPorts(request, said);
  if (said) return status;
  // Ended before any port got a run: no kit was touched.
  const RunKind kind =
      request.command == SeveralPortsRequest::Command::Verify ? RunKind::Verify : RunKind::Flash;
  OutputOptions output;
  output.json = request.json;
  output.quiet = request.quiet;
  return EndedBeforeRun(kind, RunResult(status), output);
}
