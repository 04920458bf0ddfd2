// tovraktool-cli: the flashing job, the bench procedures and the read-back commands
// from the command line.
#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "engine/constants.h"
#include "engine/platform/process.h"

using namespace tovrak;

int main(int argc, char** argv) {
  platform::OpenStandardDescriptors();
  platform::IgnoreBrokenPipe();
  CLI::App app{"tovraktool-cli: program a raw FPGA image (*.rpd) into a kit's configuration "
               "flash through the serial bridge"};
  app.set_version_flag("--version", std::string(TOVRAK_VERSION));
  app.require_subcommand(1);
  int exit_status = 0;
  RegisterFlashCommand(app, exit_status);
  RegisterBenchCommands(app, exit_status);
  RegisterReadbackCommands(app, exit_status);
  RegisterResetCommand(app, exit_status);
  CLI11_PARSE(app, argc, argv);
  return exit_status;
}
