// `tovraktool-cli flash`: the flashing job, as the window's BEGIN runs it.
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/multi_flash.h"
#include "cli/output_options.h"
#include "cli/run.h"
#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/job_state.h"
#include "engine/run_request.h"
#include "engine/trace.h"
#include "settings/tovraktoolSettings.h"

using namespace tovrak;

namespace {

// Registers the flash command with the parser and turns its parsed options into one run or
// several. The parser fills a FlashOptions that the registered callback shares, and the callback
// hands it to RunFlash. From there a list of several ports, or auto-all, goes to
// RunOnSeveralPorts; otherwise output and trace are set up first, then the port is resolved, then
// the run starts. Whatever status comes back is stored in the caller's exit_status.
struct FlashOptions {
  std::vector<std::string> ports;
  bool strict_timing = false;
  bool verify = true;
  bool any_image = false;
  std::string image;
  OutputOptions output;
};

int RunFlash(const FlashOptions& options) {
  if (IsSeveralPorts(options.ports)) {
    // Leaves before ApplyOutputOptions because the several-ports path makes one trace per row
    // itself, FILE.1, FILE.2 and so on. The strict timing setting is merged in here, since that
    // path looks only at the request's own flag.
    return RunOnSeveralPorts({.command = SeveralPortsRequest::Command::Flash,
                              .ports = options.ports,
                              .image = options.image,
                              .verify = options.verify,
                              .strict_timing = options.strict_timing || ReadStrictTimingSetting(),
                              .any_image = options.any_image,
                              .trace = options.output.trace,
                              .verbose = options.output.verbose,
                              .json = options.output.json,
                              .quiet = options.output.quiet,
                              .command_line = options.output.command_line});
  }
  // At most one name is left here, and it is not auto-all. An empty list becomes nullopt, which
  // leaves the choice of port to ResolvePortName.
  const std::optional<std::string> port_option =
      options.ports.empty() ? std::nullopt : std::optional<std::string>(options.ports.front());
  std::unique_ptr<WireTrace> trace;
  // Must come before the port is resolved, as ResolvePortName is given the trace made here.
  if (const RunResult refused = ApplyOutputOptions(options.output, trace, PortAsked(port_option));
      refused != RUN_OK)
    return EndedBeforeRun(RunKind::Flash, refused, options.output);
  const std::optional<std::string> port_name = ResolvePortName(port_option, trace.get());
  if (!port_name) return EndedBeforeRun(RunKind::Flash, RUN_PORT_ERROR, options.output);
  // The request holds a bare pointer to the trace, so the unique_ptr above has to stay in scope
  // until RunExplained returns. The setting is read only when --strict-timing was not given:
  // either one is enough for Strict.
  const RunRequest request{
      .kind = RunKind::Flash,
      .verify = options.verify,
      .any_image = options.any_image,
      .timing = options.strict_timing || ReadStrictTimingSetting() ? LinkTiming::Strict
                                                                   : LinkTiming::Responsive,
      .trace = trace.get()};
  return RunExplained(request, {.image_path = options.image, .port_name = *port_name}, TXT_BEGIN,
                      options.output);
}

}  // namespace

void RegisterFlashCommand(tovrak_cli::Command app, int& exit_status,
                          const std::string& command_line) {
  // Shared because parsing happens after this function has returned: the callback's copy keeps
  // alive the fields the options are bound to.
  auto options = std::make_shared<FlashOptions>();
  tovrak_cli::Command flash = app.AddCommand(
      "flash",
      "Write IMAGE into the kit's configuration flash through the bridge, then read every "
      "page back and compare it (unless --no-verify).\n"
      "Exit status: 0 image written and checked, 2 image cannot be opened, does not fit "
      "or is not recognised as raw programming data, 3 port or bridge (also a short read "
      "during the check), 4 page refused or flash not erased, 5 stopped (SIGINT/SIGTERM), "
      "6 a page read back differs; with several --port, 8 when not every bridge was "
      "written; 64 no IMAGE given, or another usage error");
  // Binds the quiet option as well as --port, so it needs no line of its own here.
  AddPortsOption(flash, options->ports, options->output.quiet);
  flash.AddFlag("--strict-timing", options->strict_timing,
                "sleep every pause of a patient read in full, as the bridge's own pacing has it "
                "(also when the window's \"Strict timing (slower)\" is checked: tovraktool.ini)");
  // --verify is the default; the flag stays accepted for the scripts that give it.
  flash.AddFlag("--verify,!--no-verify", options->verify,
                "after the image was written, read the flash back in the same session and "
                "compare it (the default); --no-verify leaves the check out");
  AddAnyImageFlag(flash, options->any_image);
  AddOutputOptions(flash, options->output, command_line);
  flash.AddOption("IMAGE", options->image, "raw programming data file (*.rpd)").Required();
  // exit_status is held by reference and must outlive the parse; main returns it only when a
  // command ran.
  flash.OnRun([options, &exit_status] {
    exit_status = RunFlash(*options);
  });
}
