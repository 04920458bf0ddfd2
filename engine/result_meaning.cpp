#include "engine/result_meaning.h"

namespace tovrak {

namespace {

// What a rule looks at.
struct RunEnd {
  RunResult result;
  LinkTiming timing;
  const RunOutcome& outcome;
};

bool PortNotOpened(const RunEnd& end) { return end.result == RUN_PORT_ERROR; }

bool PortGone(const RunEnd& end) { return BridgeAfter(end.outcome) == BridgeAfterRun::PortGone; }

bool NoAnswerAtEntry(const RunEnd& end) {
  return BridgeAfter(end.outcome) == BridgeAfterRun::NoAnswerAtEntry;
}

bool NoAnswerAfterClosing(const RunEnd& end) {
  return BridgeAfter(end.outcome) == BridgeAfterRun::NoAnswerAfterClosing;
}

bool ImageNotRecognised(const RunEnd& end) { return end.outcome.image_not_recognised; }

// A pulled adapter also ends the page loop as a refusal; no pace helps with that.
bool RefusedAtTheDefaultPace(const RunEnd& end) {
  return end.result == RUN_PAGE_REFUSED && end.timing == LinkTiming::Responsive &&
         !end.outcome.port_gone;
}

bool FailedAfterTheErase(const RunEnd& end) {
  return end.outcome.erase_frame_sent && end.result != RUN_OK;
}

// Once the erase frame was sent the kit must be powered down first, and the check waits.
bool LineFailedBeforeTheErase(const RunEnd& end) {
  if (end.outcome.erase_frame_sent) return false;
  return end.result == RUN_PORT_ERROR || end.result == RUN_PAGE_REFUSED ||
         end.result == RUN_SHORT_READ;
}

struct HintRule {
  ResultHint hint;
  bool command_line;  // the command line gives it
  bool window;        // the window gives it
  bool (*applies)(const RunEnd&);
};

// Every hint, in the order both front ends show them. The window has no reset command
// to offer, and it asks before the run whether to write an image it does not recognise;
// the command line has no connection check item to point at, and no BEGIN that an erase
// disables.
constexpr HintRule HINT_RULES[] = {
    {ResultHint::PortReason, true, true, PortNotOpened},
    {ResultHint::ResetOncePortBack, true, false, PortGone},
    {ResultHint::ResetAfterNoAnswer, true, false, NoAnswerAtEntry},
    {ResultHint::ResetAfterClosing, true, false, NoAnswerAfterClosing},
    {ResultHint::AnyImage, true, false, ImageNotRecognised},
    {ResultHint::StrictTiming, true, true, RefusedAtTheDefaultPace},
    {ResultHint::GoOnAfterErase, false, true, FailedAfterTheErase},
    {ResultHint::CheckConnection, false, true, LineFailedBeforeTheErase},
};

}  // namespace

BridgeAfterRun BridgeAfter(const RunOutcome& outcome) {
  if (outcome.port_gone) return BridgeAfterRun::PortGone;
  if (outcome.entry_found_no_bridge) return BridgeAfterRun::NoAnswerAtEntry;
  if (outcome.closing_unanswered) return BridgeAfterRun::NoAnswerAfterClosing;
  return BridgeAfterRun::AsItShould;
}

std::vector<ResultHint> ResultHints(FrontEndKind front_end, RunKind kind, RunResult result,
                                    LinkTiming timing, const RunOutcome& outcome) {
  std::vector<ResultHint> hints;
  if (kind == RunKind::Doctor) return hints;
  const RunEnd end{result, timing, outcome};
  for (const HintRule& rule : HINT_RULES) {
    const bool offered = front_end == FrontEndKind::CommandLine ? rule.command_line : rule.window;
    if (offered && rule.applies(end)) hints.push_back(rule.hint);
  }
  return hints;
}

}  // namespace tovrak
