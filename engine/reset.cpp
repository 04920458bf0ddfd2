#include "engine/reset.h"

#include <string>

#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "engine/result.h"
#include "engine/serial_link.h"

using namespace tovrak;

namespace {

constexpr int HANDSHAKE_PINGS = 3;  // as the flashing job greets the bridge

}  // namespace

unsigned ResetBridgeProc(void* front_end) {
  BoundRun run(front_end);
  const RunRequest& request = run.Request();
  const std::string& port_name = run.PortName();
  int open_error = 0;
  PortGuard port(OpenBridgePort(port_name, &open_error, request.trace, nullptr, run.Stop()));
  // A stop while the open blocked gave it up: nothing was sent, and the port is not to
  // blame.
  if (!port.IsOpen() && run.StopRequested()) return RUN_ABORTED;
  if (!port.IsOpen()) {
    // Not a word on the bridge: nothing was sent to it.
    run.Outcome().port_open_error = open_error != 0 ? open_error : -1;
    ReportPortNotOpened(run.Log(), port_name, HelpLine::With);
    return RUN_PORT_ERROR;
  }
  const BridgeLink link{port.Get(), request.timing, request.trace};
  // A run that ended in the middle of a page block left a bridge waiting for the rest
  // of it: the fill completes the block before the closing frame. A bridge in flash mode
  // takes the frame wherever it stands; one in AT mode answers both with an error
  // line, which the handshake below leaves behind. Only the handshake is judged.
  (void)LeaveFlashMode(link, 0, 0, BlockState::MayBeOpen);
  const bool answered = GreetBridge(link, HANDSHAKE_PINGS, true);
  port.Close();
  if (!answered) {
    ReportNoBridge(run.Log(), port_name);
    return RUN_PORT_ERROR;
  }
  run.Log().Append(FormatText(FMT_BRIDGE_ANSWERS, port_name.c_str()));
  return RUN_OK;
}
