#include "cli/commands.h"
void RegisterBenchCommands(CLI::App&, int&) {}
