#include "cli/output_options.h"

#include <CLI/CLI.hpp>
#include <string>

#include "cli/console_out.h"
#include "cli/json_view.h"
#include "engine/platform/errors.h"
#include "engine/result.h"
#include "engine/trace.h"

using namespace tovrak;

void AddOutputOptions(CLI::App& command, OutputOptions& options, bool with_json) {
  command.add_option("--trace", options.trace,
                     "write every byte sent to and read from the bridge into FILE, with "
                     "time stamps (for a bug report); an earlier trace at FILE is replaced, anything else there is refused")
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
  std::string line;
  WireTrace::Started why = WireTrace::Started::Failed;
  started->Start(options.trace, &error_number, &why);
  switch (why) {
    case WireTrace::Started::Yes: {
      // Said once, where the run's other lines go; the run goes on without its trace.
      const std::string path = options.trace;
      const bool json = options.json;
      started->OnWriteError([path, json](int error) {
        const std::string said = "tovraktool-cli: the trace file " + path +
                                 " cannot be written any more: " + platform::ErrorText(error) +
                                 "; the trace ends here, the run goes on\n";
        SayOnStderr(said);
        if (json) EmitJsonNote(said);
      });
      trace = std::move(started);
      return RUN_OK;
    }
    case WireTrace::Started::NoRegularFile:
      line = "tovraktool-cli: the trace file " + options.trace +
             " is no regular file (a symlink, a device, a FIFO or a folder is never written)\n";
      break;
    case WireTrace::Started::NotATrace:
      line = "tovraktool-cli: " + options.trace +
             " exists and is no wire trace; it is not replaced: remove it or name another file\n";
      break;
    case WireTrace::Started::Failed:
      line = "tovraktool-cli: cannot write the trace file " + options.trace + ": " +
             platform::ErrorText(error_number) + "\n";
      break;
  }
  SayOnStderr(line);
  if (options.json) EmitJsonNote(line);
  return RUN_FILE_ERROR;
}
