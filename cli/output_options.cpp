#include "cli/output_options.h"

#include <string>

#include "cli/console_out.h"
#include "cli/json_view.h"
#include "engine/constants.h"
#include "engine/job_state.h"
#include "engine/platform/console.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
#include "engine/port_search.h"
#include "engine/result.h"
#include "engine/trace.h"
#include "settings/tovraktoolSettings.h"

using namespace tovrak;

namespace {

constexpr char PROGRAM_NAME[] = "tovraktool-cli";
constexpr char VERBOSE_OPTION[] = "--verbose";
constexpr char VERBOSE_HELP[] =
    "show every exchange with the bridge (AT lines and their answers, frames, page "
    "blocks) as a short line on stderr, with the seconds since the start; also before "
    "the command (tovraktool-cli -v flash ...); progress is then never redrawn in place";

// Control characters are escaped whether or not quotes are added, so the result stays on one line.
// Quotes come only with an empty argument, a blank, a TAB or a quote: the argument a "b" becomes
// "a \"b\"", while one holding just a newline becomes \n without quotes.
std::string QuotedArgument(const std::string& arg) {
  const bool quoted = arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
  std::string text = quoted ? "\"" : "";
  for (const char c : arg) {
    // Where char is signed, a UTF-8 byte above 0x7F would be negative, pass as below 0x20 and
    // index HEX_DIGITS out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      text += "\\\"";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      text += "\\x";
      // High nibble first: byte 0x07 gives index 0, then index 7.
      text += HEX_DIGITS[byte >> 4];
      text += HEX_DIGITS[byte & 0x0F];
    } else {
      text += c;
    }
  }
  if (quoted) text += '"';
  return text;
}

}  // namespace

std::string CommandLineText(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    // An empty argument adds its two quotes, so the text is empty only before the first argument
    // and no separator is lost.
    if (!text.empty()) text += ' ';
    text += QuotedArgument(arg);
  }
  return text;
}

void AddVerboseFlag(tovrak_cli::Command command) {
  command.AddFlag("-v,--verbose", VERBOSE_HELP);
}

void AddOutputOptions(tovrak_cli::Command command, OutputOptions& options,
                      const std::string& command_line, bool with_json, const char* verbose_help) {
  options.command_line = command_line;
  command.AddOption("--trace", options.trace,
                    "write every byte sent to and read from the bridge into FILE, with "
                    "time stamps (for a bug report); an earlier trace at FILE is replaced, anything else there is refused")
      .TypeName("FILE");
  command.AddFlag("-v,--verbose", options.verbose, verbose_help ? verbose_help : VERBOSE_HELP);
  // -v before the command was parsed by the program (or the group) when this command's
  // parse is complete, before its callback runs.
  command.OnParsed([command, &options] {
    if (command.GivenAbove(VERBOSE_OPTION)) options.verbose = true;
  });
  if (with_json) {
    command.AddFlag("--json", options.json,
                    "JSON lines on stdout (start, phase, progress, log texts, result); "
                    "the human texts go to stderr");
  }
}

std::string PortAsked(const std::optional<std::string>& port_option) {
  if (port_option == PORT_AUTO)
    return std::string(PORT_AUTO) + " (the bridge is searched for on the USB serial adapters)";
  if (port_option) return *port_option;
  return ReadPortSetting() + " (remembered in tovraktool.ini)";
}

RunResult ApplyOutputOptions(const OutputOptions& options, std::unique_ptr<WireTrace>& trace,
                             const std::string& port) {
  trace.reset();
  if (options.trace.empty() && !options.verbose) return RUN_OK;
  auto started = std::make_unique<WireTrace>();
  if (options.verbose) {
    started->OnReadableLine([](const std::string& line) { SayOnStderr(line + "\n"); });
  }
  if (options.trace.empty()) {
    trace = std::move(started);
    return RUN_OK;
  }
  // The name the system gives the file ("trace.txt." is stored as "trace.txt" on
  // Windows), in every line about it; a name that stands for a device (NUL, CON.txt on
  // Windows) is refused by that name before anything is opened.
  const std::string trace_path = platform::StoredPath(options.trace);
  if (const std::string device = platform::DeviceNameOf(trace_path); !device.empty()) {
    const std::string said = "tovraktool-cli: the trace file " + trace_path +
                             " is named like a device, not a file: it is " + device + "\n";
    SayOnStderr(said);
    if (options.json) EmitJsonNote(said);
    return RUN_FILE_ERROR;
  }
  int error_number = 0;
  std::string line;
  WireTrace::Started why = WireTrace::Started::Failed;
  const TraceHeader header{.program = std::string(PROGRAM_NAME) + " " + TOVRAK_VERSION,
                           .command_line = options.command_line,
                           .port = port};
  started->Start(trace_path, header, &error_number, &why);
  switch (why) {
    case WireTrace::Started::Yes: {
      // Said once, where the run's other lines go; the run goes on without its trace.
      const std::string path = trace_path;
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
      line = "tovraktool-cli: the trace file " + trace_path +
             " is no regular file (a symlink, a device, a FIFO or a folder is never written)\n";
      break;
    case WireTrace::Started::NotATrace:
      line = "tovraktool-cli: " + trace_path +
             " exists and is no wire trace; it is not replaced: remove it or name another file\n";
      break;
    case WireTrace::Started::Failed:
      line = "tovraktool-cli: cannot write the trace file " + trace_path + ": " +
             platform::ErrorText(error_number) + "\n";
      break;
  }
  SayOnStderr(line);
  if (options.json) EmitJsonNote(line);
  return RUN_FILE_ERROR;
}
