// What a front end asks of a run, and what the run leaves for it.
//
// The front end fills the RunRequest of its FrontEnd (engine/job_state.h) before it
// starts the procedure; the procedure copies it once, at its start, and fills the
// FrontEnd's RunOutcome before it ends. Nothing a run is asked to do reaches it any
// other way; which image and which port are still g_strImagePath and g_strPortName.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/link_timing.h"

namespace tovrak {
class WireTrace;
}

// The runs a front end can start; ProcedureFor gives the procedure of each.
enum class RunKind {
  Flash,              // FlashThreadProc
  Verify,             // VerifyImageProc
  Read,               // ReadFlashProc
  Reset,              // ResetBridgeProc
  BenchWriteRead,     // BenchWriteReadProc
  BenchDumpPages,     // BenchDumpPagesProc
  BenchCompareImage,  // BenchCompareImageProc
  BenchEraseDump,     // BenchEraseDumpProc
  BenchEraseProgram,  // BenchEraseProgramProc
};

// Whether ReadFlashProc may replace an existing output file.
enum class OutputPolicy { KeepExisting, Replace };

struct RunRequest {
  // Which run the front end starts. The procedures do not read it: it names the run
  // for the front end (ProcedureFor, the command line's events).
  RunKind kind = RunKind::Flash;
  // Verify: whole pages to compare the flash with instead of the file at
  // g_strImagePath (which the texts still name): the pages a flashing job sent.
  std::optional<std::vector<std::uint8_t>> image{};
  // Read: where the backup goes, and whether it may replace a regular file there.
  std::string out_path{};
  OutputPolicy out_policy = OutputPolicy::KeepExisting;
  // Flash: keep a copy of every page sent in RunOutcome::sent_image, for a check
  // that follows the job (flash --verify).
  bool verify = false;
  // Flash and Verify: also an image whose look is not recognised (image_scan.h), which
  // is otherwise refused before any port is opened.
  bool any_image = false;
  LinkTiming timing = LinkTiming::Responsive;
  tovrak::WireTrace* trace = nullptr;  // every byte on the line goes there; not owned
};

// What the last run left for its front end; a run clears it at its start.
struct RunOutcome {
  // Flash with `verify`: every page read from the image, blank ones included, a
  // partial last page padded with 0xFF; empty when the image changed during the run.
  std::vector<std::uint8_t> sent_image{};
  // The run's entry into flash mode found no bridge: its last "AT" was not answered
  // "AT.....OK..", whether or not the run examined it. A bridge left in flash mode
  // answers no AT, which `tovraktool-cli reset` mends.
  bool entry_found_no_bridge = false;
  // The image was refused because its look is not recognised (RunRequest::any_image).
  bool image_not_recognised = false;
};

// The procedure of `kind`, with the shape every run has: argument a FrontEnd*, result
// a RunResult (engine/result.h).
using RunProcedure = unsigned (*)(void*);
RunProcedure ProcedureFor(RunKind kind);
