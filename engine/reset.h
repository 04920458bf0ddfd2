// Taking a bridge out of flash mode that a run left there (a run killed, a second
// Ctrl-C, a host that lost power): such a bridge answers no AT until its closing frame.
#pragma once

namespace tovrak {

inline constexpr char FMT_BRIDGE_ANSWERS[] = "The bridge answers on serial port : %s\n";

}  // namespace tovrak

// The procedure, with the shape of FlashThreadProc (argument: a FrontEnd*; result: a
// RunResult). It opens the port its RunContext names, leaves flash mode as a run whose
// last page block may be open does (LeaveFlashMode with BlockState::MayBeOpen: the
// fill, the closing frame for sector 0, page 0, and "AT"), then sends the three "AT" lines
// of the flashing job's handshake. RUN_OK when the third is answered "AT.....OK.."
// (the log says so), RUN_PORT_ERROR when the port cannot be opened or the bridge does
// not answer (the flashing job's texts for these), RUN_ABORTED when a stop gave up an
// open that blocked (nothing said, nothing sent).
// Of its RunRequest it reads `trace` (its replies wait no patient read).
unsigned ResetBridgeProc(void* front_end);
