#include "cli/commands.h"
void RegisterFlashCommand(CLI::App&, int&) {}
