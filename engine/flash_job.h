// The flashing job: writes the image its RunContext names into the target flash
// through the bridge on the port it names, reporting in the front end's log view.
#pragma once

#include "engine/result.h"

// The worker-thread procedure. `front_end` is a FrontEnd* (job_state.h), whose request,
// context and view the job takes at its start; a stop its context asks for ends the
// job after the bridge left flash mode (before the erase frame when it comes during the
// open or the set-up). Returns a RunResult:
// RUN_OK (the whole image, or all 2048 pages, written), RUN_NO_IMAGE, RUN_FILE_ERROR
// (image cannot be opened, is not a regular file, or does not fit), RUN_PORT_ERROR
// (port or bridge), RUN_PAGE_REFUSED or RUN_ABORTED; with `verify` also RUN_MISMATCH
// (a page read back differs) and RUN_PORT_ERROR for a short read during the check.
// Of its RunRequest it reads `timing`, `trace` and `verify`: with `verify` the job
// reads back every page it passed after the last one, in the same flash-mode session,
// and compares it with what it read from the image (CheckPages, readback.h), not with
// the file, which may have changed since; its completion text then holds the result
// between the completion line and the request to power down. An abort during the
// check ends it with the line that the image was written but not checked.
// RunOutcome::erase_frame_sent tells whether the flash may have been touched.
unsigned FlashThreadProc(void* front_end);
