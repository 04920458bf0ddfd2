// Bench procedures: fixed experiments on a bridge and its target flash, each with
// the shape of FlashThreadProc (argument: a FrontEnd*; result: a RunResult, RUN_OK
// when it ran through its closing steps, RUN_NO_IMAGE, RUN_FILE_ERROR (image cannot
// be opened), RUN_PORT_ERROR (port cannot be opened) or RUN_ABORTED (a stop gave up an
// open that blocked; nothing sent)), on the image and the port of
// its RunContext; the loops end early at the context's stop. Of its RunRequest each
// reads `timing` and `trace`.
#pragma once

#include <cstdint>

#include "engine/job_state.h"
#include "engine/result.h"

// Writes the 256 bytes at `page` into `log` as 16 lines of hex.
void LogHexDump(LogView& log, const std::uint8_t* page);

unsigned BenchWriteReadProc(void* front_end);     // raw page write, dump answer, read back
unsigned BenchDumpPagesProc(void* front_end);     // dump pages 0..2 of sector 0
unsigned BenchCompareImageProc(void* front_end);  // sectors 0 and 1 against the context's image
unsigned BenchEraseDumpProc(void* front_end);     // erase all, dump page 0
unsigned BenchEraseProgramProc(void* front_end);  // erase all, dump page 0, program 0..255
