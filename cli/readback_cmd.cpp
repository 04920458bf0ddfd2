#include "cli/commands.h"
void RegisterReadbackCommands(CLI::App&, int&) {}
int VerifyAfterFlash(const std::string&, const std::string&) { return 0; }
