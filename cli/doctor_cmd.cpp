// `tovraktool-cli doctor`: the chain from this computer to the bridge, checked in order
// by the engine's doctor (engine/doctor.h). Its lines go to stdout as each check is
// made (under --json to stderr, with one JSON event per check on stdout once the checks
// are done), then the verdict of the whole; stderr's last line is the state the kit was
// left in, as every command that talks to a bridge ends.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli/commands.h"
#include "cli/console_out.h"
#include "cli/json_line.h"
#include "cli/json_view.h"
#include "cli/output_options.h"
#include "cli/run.h"
#include "cli/run_state.h"
#include "engine/doctor.h"
#include "engine/job_state.h"
#include "engine/platform/console.h"
#include "engine/platform/desktop.h"
#include "engine/platform/stop.h"
#include "engine/port_search.h"
#include "engine/result.h"
#include "engine/run_request.h"
#include "engine/trace.h"

using namespace tovrak;
using platform::OutputStream;

namespace {

constexpr char DOCTOR_HELP[] =
    "Check the chain from this computer to the bridge, in order, and print one line per check "
    "with its verdict (ok, FAIL, info, n/a, skip) and, where it fails, the one thing to do; the "
    "last line is the verdict of the whole. The checks: the USB serial adapters present, "
    "brltty, the port opening (permission, held by another program, missing), ModemManager, the "
    "latency timer, the bridge answering \"AT\" (with or without its echo, after boot noise), a "
    "bridge left in flash mode by an interrupted run (taken out), the firmware's answer to "
    "AT+GMR; with --read-page also flash mode and a page read twice. Nothing is written into the "
    "flash.\n"
    "Without --port (or with --port auto) the chain is walked on every USB serial adapter of a "
    "kind bridge boards carry, and the one whose chain came furthest gives the verdict.\n"
    "Exit status: 0 every check passed, 2 a problem on this computer (an adapter without its "
    "serial port, no permission, a port held by another program or missing, ModemManager "
    "probing the adapter), 3 the chain breaks at the bridge (no answer, flash mode refused, a "
    "page read that fails), 5 stopped (SIGINT/SIGTERM)";

constexpr char DOCTOR_PORT_HELP[] =
    "serial port to check: COM3, ttyUSB0, a device path, or auto (the default): every USB "
    "serial adapter of a kind bridge boards carry";

constexpr char READ_PAGE_HELP[] =
    "also enter flash mode, read page 0 of sector 0 twice and compare, and leave flash mode "
    "again: the whole path without writing anything";

constexpr char STOP_NOTE[] =
    "tovraktool-cli: stopping; the bridge is taken out of flash mode first "
    "(press Ctrl-C again to quit at once)\n";

constexpr char PORT_ASKED_AUTO[] = "auto (every USB serial adapter of a bridge board)";

struct DoctorOptions {
  std::string port;
  bool read_page = false;
  std::string desktop_root = platform::DESKTOP_ROOT;
  OutputOptions output;
};

// The doctor's log view: each line as it comes, on stdout (under --json on stderr, where
// the human texts go). The doctor only appends; a replaced text would be written the same.
class DoctorView final : public LogView, public FrontEnd {
 public:
  explicit DoctorView(bool json) : m_stream(json ? OutputStream::Err : OutputStream::Out) {}
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override { WriteWhole(m_stream, text); }
  void Replace(std::string_view text) override { WriteWhole(m_stream, text); }
  void Notice(std::string_view line) override { SayOnStderr(line); }

 private:
  OutputStream m_stream;
};

const char* JsonVerdictName(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::Passed: return "pass";
    case CheckVerdict::Failed: return "fail";
    case CheckVerdict::Noted: return "info";
    case CheckVerdict::NotApplicable: return "not_applicable";
    case CheckVerdict::Skipped: return "skipped";
  }
  return "skipped";
}

// The doctor's result in the JSON result line: where the chain broke.
const char* JsonDoctorResult(RunResult result) {
  switch (result) {
    case RUN_OK: return "ok";
    case DOCTOR_COMPUTER_PROBLEM: return "computer_problem";
    case DOCTOR_BRIDGE_PROBLEM: return "bridge_problem";
    default: return JsonResultName(int(result));
  }
}

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void EmitChecks(const DoctorReport& report) {
  for (const DoctorCheck& check : report.checks) {
    JsonFields fields{{"event", "check"}, {"run", JsonRunName(RunKind::Doctor)},
                      {"check", DoctorCheckId(check.kind)}};
    if (!check.port.empty()) fields["port"] = check.port;
    fields["ok"] = check.verdict != CheckVerdict::Failed;
    fields["verdict"] = JsonVerdictName(check.verdict);
    fields["detail"] = check.detail;
    fields["fix"] = check.fix;
    WriteWhole(OutputStream::Out, JsonLine(fields));
  }
}

// Runs DoctorProc on a worker with `request`, the stop signals taken as events as for
// every run: a first stop asks the run to stop (a bridge in flash mode is taken out), a
// second Ctrl-C ends the program at once.
RunResult RunDoctor(const RunRequest& request, const OutputOptions& output,
                    const std::string& asked) {
  DoctorView view(output.json);
  std::atomic<std::uint8_t> stop_flag{0};
  view.request = request;
  view.context = {.port_name = asked, .stop = StopToken(stop_flag)};
  platform::StopEvents stops;  // before the worker starts, so that it inherits the state
  std::atomic<unsigned> result{0};
  {
    std::jthread worker([&] {
      result.store(DoctorProc(static_cast<FrontEnd*>(&view)));
      stops.Wake();
    });
    bool stop_requested = false;
    for (;;) {
      const platform::StopRequest stop = stops.Wait();
      if (stop == platform::StopRequest::None) break;  // the worker ended: join it
      if (stop_requested && stop == platform::StopRequest::Interrupt) {
        SayOnStderr(StateLine(StateQuitAtOnce(RunKind::Doctor, asked)));
        stops.EndProcessBy(stop);
      }
      stop_flag.store(1);
      NoteStopRequested();
      if (!stop_requested) {
        SayOnStderr(STOP_NOTE);
        if (output.json) EmitJsonNote(STOP_NOTE);
      }
      stop_requested = true;
    }
  }  // joins the worker
  const auto status = static_cast<RunResult>(result.load());
  const DoctorReport& report = view.outcome.doctor;
  const std::string port = report.port.empty() ? asked : report.port;
  const std::string state = RunStateText(request, status, view.outcome, port, {});
  if (output.json) {
    EmitChecks(report);
    JsonFields fields{{"event", "result"},
                      {"run", JsonRunName(RunKind::Doctor)},
                      {"status", int(status)},
                      {"result", JsonDoctorResult(status)}};
    if (!report.port.empty()) fields["port"] = report.port;
    fields["verdict"] = WithoutLineEnd(report.verdict);
    fields["state"] = state;
    EmitJsonCommandResult(JsonLine(fields));
  }
  SayLastLine(StateLine(state));
  return status;
}

}  // namespace

void RegisterDoctorCommand(tovrak_cli::Command app, int& exit_status,
                           const std::string& command_line) {
  auto options = std::make_shared<DoctorOptions>();
  tovrak_cli::Command doctor = app.AddCommand("doctor", DOCTOR_HELP);
  tovrak_cli::Option port = doctor.AddOption("--port", options->port, DOCTOR_PORT_HELP);
  doctor.AddFlag("--read-page", options->read_page, READ_PAGE_HELP);
  doctor.AddFlag("--json", options->output.json,
                 "one JSON line per check on stdout (check, port, ok, verdict, detail, fix), then "
                 "the result line; the check lines go to stderr");
  AddOutputOptions(doctor, options->output, command_line, false);
  // Where the desktop's facts are read (platform/desktop.h): the tests give a tree of
  // their own. Never shown.
  doctor.AddOption("--desktop-root", options->desktop_root).Hidden();
  doctor.OnRun([options, port, &exit_status] {
    const std::optional<std::string> port_option = OptionValue(port, options->port);
    const std::string asked = port_option.value_or(PORT_AUTO);
    std::unique_ptr<WireTrace> trace;
    if (const RunResult refused = ApplyOutputOptions(
            options->output, trace, asked == PORT_AUTO ? PORT_ASKED_AUTO : asked);
        refused != RUN_OK) {
      exit_status = EndedBeforeRun(RunKind::Doctor, refused, options->output);
      return;
    }
    RunRequest request{.kind = RunKind::Doctor,
                       .read_page = options->read_page,
                       .desktop_root = options->desktop_root,
                       .trace = trace.get()};
    exit_status = RunDoctor(request, options->output, asked);
  });
}
