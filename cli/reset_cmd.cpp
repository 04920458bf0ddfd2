// `tovraktool-cli reset`: takes a bridge out of flash mode that an interrupted run left
// there, and says whether it answers again.
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/output_options.h"
#include "cli/run.h"
#include "engine/result.h"
#include "engine/run_request.h"
#include "engine/trace.h"

namespace {

constexpr char RESET_BEGIN[] = "";  // the log holds the procedure's texts alone

struct ResetOptions {
  std::string port;
  OutputOptions output;
};

}  // namespace

void RegisterResetCommand(tovrak_cli::Command app, int& exit_status,
                          const std::string& command_line) {
  auto options = std::make_shared<ResetOptions>();
  tovrak_cli::Command reset = app.AddCommand(
      "reset",
      "Take the bridge out of flash mode (a run that was killed, or quit by a second "
      "Ctrl-C, leaves it there, answering no AT): send the closing frame and \"AT\", then "
      "check with three \"AT\" lines that the bridge answers.\n"
      "Exit status: 0 the bridge answers, 3 port cannot be opened or the bridge does not "
      "answer");
  tovrak_cli::Option port = AddPortOption(reset, options->port, options->output.quiet);
  AddOutputOptions(reset, options->output, command_line);
  reset.OnRun([options, port, &exit_status] {
    const std::optional<std::string> port_option = OptionValue(port, options->port);
    std::unique_ptr<WireTrace> trace;
    if (const tovrak::RunResult refused =
            ApplyOutputOptions(options->output, trace, PortAsked(port_option));
        refused != tovrak::RUN_OK) {
      exit_status = EndedBeforeRun(RunKind::Reset, refused, options->output);
      return;
    }
    // --port auto finds only a bridge that answers AT, which one left in flash mode
    // does not: name its port.
    const std::optional<std::string> port_name =
        ResolvePortName(port_option, trace.get());
    exit_status = port_name ? RunExplained({.kind = RunKind::Reset, .trace = trace.get()},
                                           {.port_name = *port_name}, RESET_BEGIN,
                                           options->output)
                            : EndedBeforeRun(RunKind::Reset, tovrak::RUN_PORT_ERROR,
                                             options->output);
  });
}
