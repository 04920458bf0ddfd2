// The flashing job: writes the image at g_strImagePath into the target flash
// through the bridge on the port g_strPortName, reporting in the log view.
#pragma once

#include "engine/result.h"

// The worker-thread procedure. `front_end` is a FrontEnd* (job_state.h). The caller
// sets g_bJobRunning before starting it; the job clears it on every way out, and
// clears g_bAbortRequested in its closing sequence. Returns a RunResult:
// RUN_OK (the whole image, or all 2048 pages, written), RUN_NO_IMAGE, RUN_FILE_ERROR
// (image cannot be opened, is not a regular file, or does not fit), RUN_PORT_ERROR
// (port or bridge), RUN_PAGE_REFUSED or RUN_ABORTED.
// Of its RunRequest it reads `timing`, `trace` and `verify`: with `verify` the pages
// it sent stand in RunOutcome::sent_image at its end, for a check of the flash against
// what was sent rather than against a file that may have changed since.
unsigned FlashThreadProc(void* front_end);
