// `tovraktool-cli flash`: the flashing job, as the window's BEGIN runs it.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/port_reason.h"
#include "cli/run.h"
#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/job_state.h"
#include "engine/serial_link.h"

namespace {

struct FlashOptions {
  std::string port;
  bool strict_timing = false;
  bool verify = false;
  std::string image;
};

int RunFlash(const FlashOptions& options, bool port_given) {
  if (options.strict_timing) SetLinkTiming(LinkTiming::Strict);
  const std::string port_name =
      ResolvePortName(port_given ? std::optional<std::string>(options.port) : std::nullopt);
  g_strImagePath.Set(options.image);

  const int result = RunOnWorker(FlashThreadProc, TXT_BEGIN);
  if (result == JOB_PORT_ERROR) ReportPortFailureReason(port_name);
  if (result == JOB_WRITTEN && options.verify) return VerifyAfterFlash(port_name, options.image);
  return result;
}

}  // namespace

void RegisterFlashCommand(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<FlashOptions>();
  CLI::App* flash = app.add_subcommand(
      "flash",
      "Write IMAGE into the kit's configuration flash through the bridge.\n"
      "Exit status: 0 image written, 1 no image, 2 image cannot be opened or does not "
      "fit, 3 port or bridge, 4 page refused, 5 stopped (SIGINT/SIGTERM); with --verify "
      "also 6 mismatch (a short read during the check: 3)");
  CLI::Option* port = flash->add_option(
      "--port", options->port,
      "serial port of the bridge: COM3, ttyUSB0 or a device path (default: the port "
      "remembered in tovraktool.ini)");
  flash->add_flag("--strict-timing", options->strict_timing,
                  "sleep every pause of a patient read in full, as the bridge's own pacing has it");
  flash->add_flag("--verify", options->verify,
                  "after the image was written, read the flash back and compare it");
  flash->add_option("IMAGE", options->image, "raw programming data file (*.rpd)")->required();
  flash->callback([options, port, &exit_status] {
    exit_status = RunFlash(*options, port->count() > 0);
  });
}
