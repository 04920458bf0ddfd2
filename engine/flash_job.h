// The flashing job: writes the image at g_strImagePath into the target flash
// through the bridge on the port g_strPortName, reporting in the log view.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/result.h"

// The worker-thread procedure. `front_end` is a FrontEnd* (job_state.h). The caller
// sets g_bJobRunning before starting it; the job clears it on every way out, and
// clears g_bAbortRequested in its closing sequence. Returns a RunResult:
// RUN_OK (the whole image, or all 2048 pages, written), RUN_NO_IMAGE, RUN_FILE_ERROR
// (image cannot be opened, is not a regular file, or does not fit), RUN_PORT_ERROR
// (port or bridge), RUN_PAGE_REFUSED or RUN_ABORTED.
unsigned FlashThreadProc(void* front_end);

// A copy of what the next runs of FlashThreadProc send, for a check that follows them
// (flash --verify compares the flash with these bytes, never with a file that may have
// changed since): every page read from the image, blank ones included, a partial last
// page padded with 0xFF. Off at start; KeepSentImage(true) turns it on.
void KeepSentImage(bool keep);
// The pages the last run sent, when it kept them and did not end in a changed image;
// empty otherwise. Clears them.
std::vector<std::uint8_t> TakeSentImage();
