// The flashing job: writes the image at g_strImagePath into the target flash
// through the bridge on the port g_strPortName, reporting in the log view.
#pragma once

// Results of the flashing job (the command line's exit status).
enum JobResult : unsigned {
  JOB_WRITTEN = 0,        // image written (whole image, or all 2048 pages)
  JOB_NO_IMAGE = 1,       // g_strImagePath still "empty"
  JOB_IMAGE_ERROR = 2,    // image cannot be opened, is not a regular file, or does not fit
  JOB_PORT_ERROR = 3,     // port cannot be opened, or the bridge does not answer
  JOB_PAGE_REFUSED = 4,   // the bridge refused a page
  JOB_ABORTED = 5,        // g_bAbortRequested ended the run
};

// The worker-thread procedure. `front_end` is a FrontEnd* (job_state.h). The caller
// sets g_bJobRunning before starting it; the job clears it on every way out, and
// clears g_bAbortRequested in its closing sequence. Returns a JobResult.
unsigned FlashThreadProc(void* front_end);
