/*
 * Turns a run's kind into the address of the function that performs it; nothing is called here, so
 * the caller starts the run itself.
 */
#include "engine/procedures.h"

#include "engine/bench.h"
#include "engine/doctor.h"
#include "engine/flash_job.h"
#include "engine/readback.h"
#include "engine/reset.h"

RunProcedure ProcedureFor(RunKind kind) {
  switch (kind) {
    case RunKind::Flash: return FlashThreadProc;
    case RunKind::Verify: return VerifyImageProc;
    case RunKind::Read: return ReadFlashProc;
    case RunKind::Reset: return ResetBridgeProc;
    case RunKind::BenchWriteRead: return BenchWriteReadProc;
    case RunKind::BenchDumpPages: return BenchDumpPagesProc;
    case RunKind::BenchCompareImage: return BenchCompareImageProc;
    case RunKind::BenchEraseDump: return BenchEraseDumpProc;
    case RunKind::BenchEraseProgram: return BenchEraseProgramProc;
    case RunKind::Doctor: return DoctorProc;
  }
  // Reached only by a value no case above names, such as a kind added without its own case: it
  // gets the flashing procedure, not a null pointer.
  return FlashThreadProc;
}
