#include "cli/output_options.h"

#include <CLI/CLI.hpp>

#include "cli/console_out.h"
#include "cli/json_view.h"
#include "engine/platform/errors.h"
#include "engine/result.h"
#include "engine/trace.h"

using namespace tovrak;

void AddOutputOptions(CLI::App& command, OutputOptions& options, bool with_json) {
  command.add_option("--trace", options.trace,
                     "write every byte sent to and read from the bridge into FILE, with "
                     "time stamps (for a bug report); FILE is replaced")
      ->type_name("FILE");
  if (with_json) {
    command.add_flag("--json", options.json,
                     "JSON lines on stdout (start, phase, progress, log texts, result); "
                     "the human texts go to stderr");
  }
}

RunResult ApplyOutputOptions(const OutputOptions& options, std::unique_ptr<WireTrace>& trace) {
  trace.reset();
  if (options.trace.empty()) return RUN_OK;
  auto started = std::make_unique<WireTrace>();
  int error_number = 0;
  if (started->Start(options.trace, &error_number)) {
    trace = std::move(started);
    return RUN_OK;
  }
  const std::string line = "tovraktool-cli: cannot write the trace file " + options.trace +
                           ": " + platform::ErrorText(error_number) + "\n";
  SayOnStderr(line);
  if (options.json) EmitJsonNote(line);
  return RUN_FILE_ERROR;
}
