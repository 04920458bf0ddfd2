// The state line's words for ends the programs cannot easily be brought to here: a stop
// that gave up an open that blocked (a Bluetooth COM port, a driver that hangs).
#include <gtest/gtest.h>

#include "cli/run_state.h"
#include "engine/result.h"

using namespace tovrak;

TEST(RunStateWords, AResetStoppedWhileItsPortOpenedSaysNothingWasSent) {
  const RunRequest request{.kind = RunKind::Reset};
  EXPECT_EQ(RunStateText(request, RUN_ABORTED, RunOutcome{}, "COM9", "empty"),
            "stopped before the port opened: nothing was sent; the flash was not touched");
  // A reset that reached the bridge and got no answer still says so.
  EXPECT_NE(RunStateText(request, RUN_PORT_ERROR, RunOutcome{}, "COM9", "empty")
                .find("the bridge does not answer on COM9"),
            std::string::npos);
}
