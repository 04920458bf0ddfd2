// How a run ended: the one result of the flashing job, the read-back runs and the
// bench procedures, handed to the process as its exit status as it stands; and the
// two statuses of the command line that no single run gives.
#pragma once

namespace tovrak {

enum RunResult : unsigned {
  RUN_OK = 0,            // image written / all pages match / flash saved / procedure ran through
  RUN_NO_IMAGE = 1,      // no image chosen (RunContext::image_path)
  RUN_FILE_ERROR = 2,    // image cannot be opened or does not fit; output refused or unwritable
  RUN_PORT_ERROR = 3,    // port cannot be opened, or the bridge does not answer; verify: short read
  RUN_PAGE_REFUSED = 4,  // the bridge refused a page
  RUN_ABORTED = 5,       // the run's stop (RunContext::stop) ended it
  RUN_MISMATCH = 6,      // verify: at least one page differs
  RUN_SHORT_READ = 7,    // read: a page came back with fewer than 256 bytes
  RUN_SOME_PORTS_FAILED = 8,  // several ports: at least one run did not succeed
  RUN_USAGE_ERROR = 64,  // the command line was not understood (EX_USAGE of <sysexits.h>)
};

}  // namespace tovrak
