// `tovraktool-cli bench ...`: the five bench procedures, which only the command line
// starts. Each runs on a worker as the flashing job does; its result is the exit status.
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/output_options.h"
#include "cli/run.h"
#include "engine/job_state.h"
#include "engine/run_request.h"
#include "engine/trace.h"

using namespace tovrak;

namespace {

// The log view of a bench run starts empty: stdout holds the procedure's texts alone.
constexpr char BENCH_INITIAL_LOG[] = "";

// One row of the table below: `name` and `description` become the subcommand and its help text,
// while `kind` selects what the run does and whether an IMAGE argument is declared.
struct BenchProcedure {
  const char* name;
  RunKind kind;
  const char* description;
};

// Has static storage, which the parse callbacks rely on: they keep references to these rows after
// registration has returned. A row added here becomes a subcommand without further code, but gets
// an IMAGE argument only if its kind is BenchCompareImage.
constexpr BenchProcedure PROCEDURES[] = {
    {"write-read", RunKind::BenchWriteRead,
     "Program sector 0, page 0 with the bytes 0 to 255 by a raw page block, dump whatever "
     "the bridge answers (260 bytes asked for; 02 where nothing came), then read page 0 "
     "back and dump it."},
    {"dump-pages", RunKind::BenchDumpPages,
     "Read pages 0, 1 and 2 of sector 0 and dump each under a header line."},
    {"compare", RunKind::BenchCompareImage,
     "Compare sectors 0 and 1 of the flash (512 pages) with the start of IMAGE, page by "
     "page, and report matches every 32 pages and the mismatch count."},
    {"erase-dump", RunKind::BenchEraseDump,
     "ERASES THE WHOLE FLASH, waits 10 seconds, then reads page 0 and dumps it."},
    {"erase-program", RunKind::BenchEraseProgram,
     "ERASES THE WHOLE FLASH, waits 10 seconds, reads and dumps page 0, then programs "
     "page 0 with the bytes 0 to 255 and dumps the bridge's acknowledgement over them, "
     "or says \"mismatch\"."},
};

// Filled by the parser through references to these members, so an instance must stay in place
// until the callback has run. `image` is bound for compare alone and stays empty otherwise.
struct BenchOptions {
  std::string port;
  std::string image;
  OutputOptions output;
};

RunResult RunBench(const BenchProcedure& bench, const std::optional<std::string>& port_option,
                   const std::optional<std::string>& image, const OutputOptions& output) {
  std::unique_ptr<WireTrace> trace;
  if (const RunResult refused = ApplyOutputOptions(output, trace, PortAsked(port_option));
      refused != RUN_OK)
    return EndedBeforeRun(bench.kind, refused, output);
  const std::optional<std::string> port_name = ResolvePortName(port_option, trace.get());
  if (!port_name) return EndedBeforeRun(bench.kind, RUN_PORT_ERROR, output);
  return RunExplained({.kind = bench.kind, .trace = trace.get()},
                      {.image_path = image, .port_name = *port_name}, BENCH_INITIAL_LOG, output);
}

}  // namespace

void RegisterBenchCommands(tovrak_cli::Command app, int& exit_status,
                           const std::string& command_line) {
  tovrak_cli::Command bench = app.AddCommand(
      "bench",
      "Bench procedures: fixed experiments on a bridge and its flash, reported as text "
      "and hex dumps. erase-dump and erase-program erase the whole flash.\n"
      "Exit status: 0 the procedure ran to its end, 1 no image (compare), 2 image cannot "
      "be opened (compare), 3 port cannot be opened");
  bench.RequireCommand();
  // `bench -v dump-pages`: the procedures take it as their own (AddOutputOptions).
  AddVerboseFlag(bench);

  for (const BenchProcedure& procedure : PROCEDURES) {
    auto options = std::make_shared<BenchOptions>();
    tovrak_cli::Command command = bench.AddCommand(procedure.name, procedure.description);
    tovrak_cli::Option port = AddPortOption(command, options->port, options->output.quiet);
    std::optional<tovrak_cli::Option> image;
    if (procedure.kind == RunKind::BenchCompareImage) {
      image = command.AddOption("IMAGE", options->image, "raw programming data file (*.rpd)");
    }
    AddOutputOptions(command, options->output, command_line);
    command.OnRun([&procedure, options, port, image, &exit_status] {
      exit_status = RunBench(procedure, OptionValue(port, options->port),
                             image ? OptionValue(*image, options->image) : std::nullopt,
                             options->output);
    });
  }
}
