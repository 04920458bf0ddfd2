// What the end of a run means for the person at the kit, decided once for every front
// end: which hints follow a run's own texts, and what the bridge may have been left in.
// Pure functions of the run's kind, its RunResult, the pace it ran at and its
// RunOutcome; no input, no output, no failure. The wording is each front end's own
// (the command line names its commands, the window its menu items); the decision of
// which hint applies, and in which order, is made here.
#pragma once

#include <vector>

#include "engine/link_timing.h"
#include "engine/result.h"
#include "engine/run_request.h"

namespace tovrak {

// What the bridge may have been left in, from the run's outcome; the first that holds.
enum class BridgeAfterRun {
  AsItShould,            // nothing says otherwise: out of flash mode, or never in it
  PortGone,              // the line went away: the bridge may be in flash mode
  NoAnswerAtEntry,       // no bridge answered: one left in flash mode answers no AT
  NoAnswerAfterClosing,  // the "AT" after the closing frame went unanswered
};

BridgeAfterRun BridgeAfter(const RunOutcome& outcome);

// The front ends, as far as the hints they offer differ.
enum class FrontEndKind {
  CommandLine,  // has a reset command and --any-image to name
  Window,       // has the connection check in its menu, and BEGIN that an erase disables
};

// The hints that may follow a run's own texts.
enum class ResultHint {
  PortReason,              // why the port could not be opened, as the system tells it
  ResetOncePortBack,       // BridgeAfterRun::PortGone: reset the bridge once the port is back
  ResetAfterNoAnswer,      // BridgeAfterRun::NoAnswerAtEntry: a reset takes the bridge out
  ResetAfterClosing,       // BridgeAfterRun::NoAnswerAfterClosing: a reset takes it out
  AnyImage,                // the image's look was not recognised: it can be written anyway
  StrictTiming,            // a page refused at the default pace: strict timing may help
  GoOnAfterErase,          // a failure once the erase frame was sent: how to flash again
  CheckConnection,         // a failure at the port or the bridge before the erase frame
};

// The hints `front_end` gives, in the order it shows them, after a run of `kind` that
// ended with `result` at `timing`, leaving `outcome`. None after the doctor's checks,
// whose verdict stays the last line.
std::vector<ResultHint> ResultHints(FrontEndKind front_end, RunKind kind, RunResult result,
                                    LinkTiming timing, const RunOutcome& outcome);

}  // namespace tovrak
