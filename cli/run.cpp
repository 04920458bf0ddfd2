#include "cli/run.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/console_out.h"
#include "cli/json_view.h"
#include "cli/plain_progress.h"
#include "cli/port_auto.h"
#include "cli/port_reason.h"
#include "cli/run_state.h"
#include "engine/constants.h"
#include "engine/job_state.h"
#include "engine/platform/console.h"
#include "engine/platform/stop.h"
#include "engine/port_search.h"
#include "engine/procedures.h"
#include "engine/result.h"
#include "engine/result_meaning.h"
#include "settings/tovraktoolSettings.h"

using namespace tovrak;
using platform::OutputStream;

namespace {

constexpr char PORT_HELP[] =
    "serial port of the bridge: COM3, ttyUSB0, a device path, or auto: probe each USB "
    "serial adapter of a kind bridge boards carry that no other program holds (probing "
    "sends a break and \"AT\" down "
    "each adapter) and use the one on which a bridge answers (default: the port "
    "remembered in tovraktool.ini)";

// How long the end of a run waits for a terminal to take what it kept back.
constexpr int FINISH_FLUSH_MS = 200;

// Width of the bar drawn after a progress text on a terminal.
constexpr int PROGRESS_BAR_WIDTH = 30;

// The progress bar for the page loop's progress, drawn after its text. The percent
// is taken as the text shows it, to two places.
std::string ProgressBarFor(const RunProgress& progress) {
  if (progress.pages_to_send <= 0) return {};
  const double shown = progress.pages_done * 100.0 / progress.pages_to_send;
  float percent = static_cast<float>(std::nearbyint(double(float(shown)) * 100.0) / 100.0);
  if (percent < 0.0f) percent = 0.0f;
  if (percent > 100.0f) percent = 100.0f;
  const int filled = static_cast<int>(percent * PROGRESS_BAR_WIDTH / 100.0f);
  return "  [" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(PROGRESS_BAR_WIDTH - filled), '.') + "]";
}

// `text` without the blank lines it begins with, ending in a line end ("" stays "").
std::string AsLines(std::string_view text) {
  const std::size_t start = text.find_first_not_of('\n');
  if (start == std::string_view::npos) return {};
  std::string lines(text.substr(start));
  if (lines.back() != '\n') lines += '\n';
  return lines;
}

std::size_t CountNewlines(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (c == '\n');
  return count;
}

// The command line's log view. It holds the text the window's log view would hold
// and, when a terminal is given, mirrors it there as it changes: appended text is
// written as it comes, a replaced text is redrawn over the block drawn so far, with
// the bar of the flashing progress that came just before it.
class CliLogView final : public LogView, public FrontEnd {
 public:
  // `plain`: progress as plain lines on stderr (PlainProgress), for no terminal at all.
  CliLogView(std::string_view initial, std::optional<OutputStream> live, bool plain,
             std::string_view held_back)
      : m_text(initial),
        m_live(live),
        m_stream(live.value_or(OutputStream::Err)),
        m_plain(plain),
        m_heldBack(held_back) {
    if (m_live) Draw(m_text);
  }

  LogView* GetLogView() override { return this; }

  void Append(std::string_view text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    text = WithoutHeldBack(text);
    m_nextBar.clear();
    if (m_live && !m_bar.empty()) {
      // The bar stands at the end of the last line; take it away before the text
      // goes on there.
      Write("\x1b[" + std::to_string(m_bar.size()) + "D\x1b[K");
      m_drawn.resize(m_drawn.size() - m_bar.size());
      m_bar.clear();
    }
    m_text.append(text);
    m_appended.append(text);
    if (m_live) {
      Write(text);
      m_drawn.append(text);
    }
  }

  void Replace(std::string_view text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    text = WithoutHeldBack(text);
    m_text.assign(text);
    if (m_live) Redraw(m_text);
    m_nextBar.clear();
  }

  void Progress(const RunProgress& progress) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_plain) {
      const std::string lines = m_plainProgress.LinesFor(progress);
      if (!lines.empty()) Write(lines);  // m_stream is stderr when nothing is live
    }
    m_nextBar = progress.phase == RunProgress::Phase::Flashing ? ProgressBarFor(progress) : "";
  }

  // Said at once on stderr, apart from the view's text.
  void Notice(std::string_view line) override { Say(line); }

  // A line of the command line's own, below the block drawn so far; later redraws
  // start below it.
  void Note(std::string_view line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_live) {
      Write(line);
      return;
    }
    if (!m_drawn.empty() && m_drawn.back() != '\n') Write("\n");
    Write(line);
    m_drawn.clear();
    m_bar.clear();
  }

  // A line on stderr that is not part of the view, written without waiting.
  void Say(std::string_view line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SayOnStderr(line);
  }

  // Ends the live block on a fresh line, so that the shell's prompt follows it.
  void Finish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_live && !m_drawn.empty() && m_drawn.back() != '\n') Write("\n");
    // What a terminal did not take in time gets a last, short chance.
    FlushLive(m_stream, FINISH_FLUSH_MS);
  }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }

  // Every text the run appended, in order, whatever replaced it later: a run that
  // failed appended its failure report, and nothing else before it.
  std::string Appended() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_appended;
  }

 private:
  std::string_view WithoutHeldBack(std::string_view text) const {
    if (!m_heldBack.empty() && text.ends_with(m_heldBack)) text.remove_suffix(m_heldBack.size());
    return text;
  }

  void Draw(const std::string& text) {
    m_bar = m_nextBar;
    m_drawn = text + m_bar;
    Write(m_drawn);
  }

  // Back to the start of the drawn block (its first column), clear to the end of the
  // screen, draw anew.
  void Redraw(const std::string& text) {
    std::string erase = "\r";
    const std::size_t lines_up = CountNewlines(m_drawn);
    if (lines_up > 0) erase += "\x1b[" + std::to_string(lines_up) + "A";
    erase += "\x1b[J";
    Write(erase);
    Draw(text);
  }

  void Write(std::string_view text) { WriteLive(m_stream, text); }

  mutable std::mutex m_mutex;
  std::string m_text;
  std::string m_appended;
  std::optional<OutputStream> m_live;  // the terminal mirrored to, if any
  // Where the view writes (the terminal, else stderr for notes): never waited for, so
  // that a terminal that stops taking output holds up neither the run nor a stop.
  OutputStream m_stream;
  bool m_plain = false;
  PlainProgress m_plainProgress;
  std::string m_heldBack;
  std::string m_drawn;    // what stands on the terminal since the block began
  std::string m_bar;      // the bar at the end of m_drawn, if any
  std::string m_nextBar;  // the bar of the progress reported for the next text
};

constexpr char ANY_IMAGE_HINT[] =
    "tovraktool-cli: --any-image writes or checks it all the same\n";

constexpr char STRICT_TIMING_HINT[] =
    "tovraktool-cli: strict timing may help this bridge: --strict-timing, or \"Strict "
    "timing (slower)\" in the window's log view menu\n";

// After a run that found no bridge, and after a quit without the closing sequence: a
// bridge left in flash mode answers no AT until it is taken out.
std::string ResetHint(const std::string& what, const std::string& port_name) {
  return "tovraktool-cli: " + what + "; a bridge left in flash mode by an interrupted run "
         "answers no AT: tovraktool-cli reset --port " + port_name + " takes it out\n";
}

}  // namespace

std::optional<std::string> ResolvePortName(const std::optional<std::string>& port_option,
                                           WireTrace* trace) {
  if (port_option == PORT_AUTO) {
    return FindBridgeOnUsbAdapters(trace);
  }
  if (port_option) return port_option;
  return ReadPortSetting();
}

void AddQuietOption(tovrak_cli::Command command, bool& quiet) {
  command.AddFlag("--quiet,-q", quiet,
                  "show no progress, only the final text (errors and the state line still show)");
}

tovrak_cli::Option AddPortOption(tovrak_cli::Command command, std::string& value, bool& quiet) {
  AddQuietOption(command, quiet);
  return command.AddOption("--port", value, PORT_HELP);
}

void AddAnyImageFlag(tovrak_cli::Command command, bool& any_image) {
  command.AddFlag("--any-image", any_image,
                  "also an IMAGE that does not look like raw programming data (0xFF padding, "
                  "then 0x6A, within its first 4 KiB): a text, an archive, a bit-reversed image");
}

std::optional<std::string> OptionValue(const tovrak_cli::Option& option, const std::string& value) {
  return option.Given() ? std::optional<std::string>(value) : std::nullopt;
}

RunResult RunOnWorker(const RunRequest& request, RunContext context, std::string_view initial_log,
                      const OutputOptions& output, std::string_view held_back, RunEnd* end) {
  // Under --json stdout carries the events alone, and the human texts take stderr.
  const bool json = output.json;
  const bool quiet = output.quiet;
  // A terminal that cannot move its cursor (TERM=dumb) gets what a log file gets, and so
  // does one that takes the lines of -v, which a text redrawn in place would run into.
  const bool redraw = !output.verbose;
  const bool stdout_live = !json && !quiet && redraw && CanRedraw(OutputStream::Out);
  const bool stderr_terminal = redraw && CanRedraw(OutputStream::Err);
  std::optional<OutputStream> live;
  if (stdout_live) live = OutputStream::Out;
  else if (!quiet && stderr_terminal) live = OutputStream::Err;
  const bool plain = !quiet && !stdout_live && !stderr_terminal;

  CliLogView view(initial_log, live, plain, held_back);
  std::optional<JsonLogView> json_view;
  if (json) {
    json_view.emplace(view, request.kind);
    EmitJsonStart(request.kind, context.port_name);
  }
  FrontEnd* front_end = json_view ? static_cast<FrontEnd*>(&*json_view) : &view;
  // The run's stop is the command line's: the first stop signal sets it.
  std::atomic<std::uint8_t> stop_flag{0};
  context.stop = StopToken(stop_flag);
  front_end->request = request;
  front_end->context = context;
  const RunProcedure procedure = ProcedureFor(request.kind);
  platform::StopEvents stops;  // before the worker starts, so that it inherits the state
  std::atomic<unsigned> result{0};
  const RunKind request_kind = request.kind;
  const std::string& port_name = context.port_name;

  {
    std::jthread worker([&] {
      result.store(procedure(front_end));
      stops.Wake();
    });

    // A first request stops the run through the abort flag, so that the bridge leaves
    // flash mode; a second Ctrl-C ends the program at once.
    bool stop_requested = false;
    for (;;) {
      const platform::StopRequest request = stops.Wait();
      if (request == platform::StopRequest::None) break;  // the worker ended: join it
      if (stop_requested && request == platform::StopRequest::Interrupt) {
        view.Finish();
        view.Say(ResetHint("quit without taking the bridge out of flash mode", port_name));
        view.Say(StateLine(StateQuitAtOnce(request_kind, port_name)));
        stops.EndProcessBy(request);
      }
      // The flag first: the note must not stand between a stop and the run.
      stop_flag.store(1);
      NoteStopRequested();
      if (!stop_requested) {
        view.Note(RUN_STOP_NOTE);
        if (json) EmitJsonNote(RUN_STOP_NOTE);
      }
      stop_requested = true;
    }
  }  // joins the worker

  view.Finish();
  if (!stdout_live) {
    // The log's last text may have no line end of its own (the completion text has
    // none); a file or a pipe gets whole lines.
    std::string text = view.Text();
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (json) SayOnStderr(text);
    else WriteWhole(text);
  }
  const auto status = static_cast<RunResult>(result.load());
  // A failure report reaches stderr whatever stdout is; it is there already when the
  // texts went to stderr (--json) or were shown on a terminal, which stderr is too.
  const bool report_shown = json || (live && stderr_terminal);
  if (status != RUN_OK && !report_shown) SayOnStderr(AsLines(view.Appended()));
  const std::string state =
      RunStateText(request, status, front_end->outcome, port_name,
                   context.image_path.value_or(EMPTY_TEXT));
  if (json) {
    const bool counts_pages = request.kind == RunKind::Flash || request.kind == RunKind::Verify;
    EmitJsonResult(request.kind, static_cast<int>(status),
                   counts_pages ? std::optional<int>(json_view->Pages(status == RUN_OK))
                                : std::nullopt,
                   state);
  }
  if (end) *end = {std::move(front_end->outcome), state};
  return status;
}

RunResult RunExplained(const RunRequest& request, const RunContext& context,
                       std::string_view initial_log, const OutputOptions& output,
                       std::string_view held_back, RunOutcome* outcome) {
  const std::string& port_name = context.port_name;
  RunEnd end;
  const RunResult result = RunOnWorker(request, context, initial_log, output, held_back, &end);
  const RunOutcome& left = end.outcome;
  for (const ResultHint hint :
       ResultHints(FrontEndKind::CommandLine, request.kind, result, request.timing, left)) {
    switch (hint) {
      case ResultHint::PortReason:
        ReportPortFailureReason(port_name, output.json);
        break;
      // Not in the log view's text: the window has no such command to offer.
      case ResultHint::ResetOncePortBack:
        SayOnStderr("tovraktool-cli: the port " + port_name + " went away during the run; once "
                    "it is back, tovraktool-cli reset --port " + port_name +
                    " takes the bridge out of flash mode\n");
        break;
      case ResultHint::ResetAfterNoAnswer:
        SayOnStderr(ResetHint("the bridge did not answer", port_name));
        break;
      case ResultHint::ResetAfterClosing:
        SayOnStderr(ResetHint("the bridge did not answer after the closing frame", port_name));
        break;
      case ResultHint::AnyImage:
        SayOnStderr(ANY_IMAGE_HINT);
        break;
      case ResultHint::StrictTiming:
        SayOnStderr(STRICT_TIMING_HINT);
        break;
      case ResultHint::GoOnAfterErase:   // the window's; the state line says it here
      case ResultHint::CheckConnection:  // the window's menu item
        break;
    }
  }
  SayLastLine(StateLine(end.state));
  if (outcome) *outcome = end.outcome;
  return result;
}

RunResult EndedBeforeRun(RunKind kind, RunResult status, const OutputOptions& output) {
  const std::string state = StateBeforeRun(kind);
  if (output.json) EmitJsonResult(kind, int(status), std::nullopt, state);
  SayLastLine(StateLine(state));
  return status;
}

std::string StateLine(std::string_view state) {
  return "tovraktool-cli: " + std::string(state) + "\n";
}
