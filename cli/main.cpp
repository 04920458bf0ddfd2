// tovraktool-cli: the flashing job, the bench procedures and the read-back commands
// from the command line.
#include <CLI/CLI.hpp>
#include <sstream>

#include "cli/commands.h"
#include "cli/console_out.h"
#include "engine/constants.h"
#include "engine/platform/process.h"
#include "engine/result.h"

using namespace tovrak;

namespace {

constexpr char EXIT_FOOTER[] =
    "Exit status: 0 success, 1 no image, 2 image or output file, 3 port or bridge, "
    "4 page refused, 5 stopped (SIGINT, SIGTERM, SIGHUP, SIGQUIT), 6 verify mismatch, "
    "7 short read, "
    "8 not every bridge of several ports succeeded, "
    "64 usage error (unknown option, missing or bad argument). See each command's --help.";

// At the end, what a stream still keeps (a terminal that stopped taking output) gets
// this long to go out; then the program ends without it.
constexpr int END_FLUSH_MS = 1000;

int Ended(int status) {
  FlushLive(platform::OutputStream::Out, END_FLUSH_MS);
  FlushLive(platform::OutputStream::Err, END_FLUSH_MS);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::OpenStandardDescriptors();
  platform::IgnoreBrokenPipe();
  const platform::RunningMark running;  // the installer waits while it lives
  CLI::App app{"tovraktool-cli: program a raw FPGA image (*.rpd) into a kit's configuration "
               "flash through the serial bridge"};
  app.set_version_flag("--version", std::string("tovraktool-cli ") + TOVRAK_VERSION);
  app.footer(EXIT_FOOTER);
  app.require_subcommand(1);
  int exit_status = 0;
  RegisterFlashCommand(app, exit_status);
  RegisterBenchCommands(app, exit_status);
  RegisterReadbackCommands(app, exit_status);
  RegisterResetCommand(app, exit_status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version come this way too, with status 0. An unknown option, a
    // missing argument or a bad value ends with the status shells and scripts know,
    // instead of CLI11's own statuses of 100 and more.
    // CLI11's texts go out as every other text of the command line does.
    std::ostringstream out, err;
    const int status = app.exit(error, out, err);
    WriteWhole(out.str());
    SayOnStderr(err.str());
    return Ended(status == 0 ? 0 : int(RUN_USAGE_ERROR));
  }
  return Ended(exit_status);
}
