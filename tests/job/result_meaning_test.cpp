// Which hints each front end gives after a run, and what the bridge may have been left
// in: the one decision the command line's lines and the window's log view both take.
#include "engine/result_meaning.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace tovrak {

// For the messages of a failed expectation.
void PrintTo(ResultHint hint, std::ostream* out) {
  // Indexed by the enum's value, so the names must stand in the order of ResultHint, and a new
  // hint needs its name here or the lookup reads past the end.
  static constexpr const char* NAMES[] = {
      "PortReason", "ResetOncePortBack", "ResetAfterNoAnswer", "ResetAfterClosing",
      "AnyImage",   "StrictTiming",      "GoOnAfterErase",     "CheckConnection"};
  *out << NAMES[static_cast<int>(hint)];
}

}  // namespace tovrak

namespace {

using namespace tovrak;
using H = ResultHint;
using Hints = std::vector<ResultHint>;

constexpr LinkTiming R = LinkTiming::Responsive;
constexpr LinkTiming S = LinkTiming::Strict;

// The outcome's facts the hints look at.
struct Facts {
  bool no_bridge = false;  // entry_found_no_bridge
  bool closing = false;    // closing_unanswered
  bool gone = false;       // port_gone
  bool erased = false;     // erase_frame_sent
  // Becomes image_not_recognised. It concerns the file, not the bridge: the second test expects
  // AsItShould with it set.
  bool not_recognised = false;
};

// The designators must follow the order in which RunOutcome declares its fields. Fields not named
// here, such as image_written, keep their defaults.
RunOutcome OutcomeOf(const Facts& facts) {
  return {.entry_found_no_bridge = facts.no_bridge,
          .closing_unanswered = facts.closing,
          .port_gone = facts.gone,
          .erase_frame_sent = facts.erased,
          .image_not_recognised = facts.not_recognised};
}

// Asks ResultHints twice per row, once for each front end, with the same outcome. The lists are
// compared as vectors, so a hint that is missing, extra or out of place fails the row, and an
// empty list demands that no hint is given.
TEST(ResultMeaning, EachFrontEndGetsItsHintsInOrder) {
  struct Case {
    const char* what;
    RunKind kind;
    RunResult result;
    // Decides whether StrictTiming can still help: a refused page after the erase brings that hint
    // at R, while the same refusal at S leaves the command line with none.
    LinkTiming timing;
    // Facts a row does not name stay false, so {} is a run in which none of them holds.
    Facts facts;
    // Where several hints apply, PortReason comes first, then the one about resetting the bridge,
    // then StrictTiming.
    Hints command_line;
    // The rows give the window no reset hint. After a refused page the erase picks its last hint:
    // GoOnAfterErase if the erase frame was sent, CheckConnection if not.
    Hints window;
  };
  const Case cases[] = {
      {"success", RunKind::Flash, RUN_OK, R, {.erased = true}, {}, {}},
      {"port not opened", RunKind::Flash, RUN_PORT_ERROR, R, {}, {H::PortReason},
       {H::PortReason, H::CheckConnection}},
      {"no bridge answered", RunKind::Flash, RUN_PORT_ERROR, R, {.no_bridge = true},
       {H::PortReason, H::ResetAfterNoAnswer}, {H::PortReason, H::CheckConnection}},
      {"refused at the default pace", RunKind::Flash, RUN_PAGE_REFUSED, R, {.erased = true},
       {H::StrictTiming}, {H::StrictTiming, H::GoOnAfterErase}},
      {"refused, then no answer after the closing", RunKind::Flash, RUN_PAGE_REFUSED, R,
       {.closing = true, .erased = true}, {H::ResetAfterClosing, H::StrictTiming},
       {H::StrictTiming, H::GoOnAfterErase}},
      {"refused at the strict pace", RunKind::Flash, RUN_PAGE_REFUSED, S, {.erased = true}, {},
       {H::GoOnAfterErase}},
      {"refused before the erase", RunKind::Flash, RUN_PAGE_REFUSED, R, {},
       {H::StrictTiming}, {H::StrictTiming, H::CheckConnection}},
      // A pulled adapter: no pace helps, and of the ways the bridge was left the gone
      // port is the one named.
      {"port gone mid-loop", RunKind::Flash, RUN_PAGE_REFUSED, R,
       {.no_bridge = true, .closing = true, .gone = true, .erased = true},
       {H::ResetOncePortBack}, {H::GoOnAfterErase}},
      {"port gone before the erase", RunKind::Verify, RUN_PORT_ERROR, R, {.gone = true},
       {H::PortReason, H::ResetOncePortBack}, {H::PortReason, H::CheckConnection}},
      {"closing unanswered after success", RunKind::Flash, RUN_OK, R,
       {.closing = true, .erased = true}, {H::ResetAfterClosing}, {}},
      {"no answer outranks the closing", RunKind::Verify, RUN_PORT_ERROR, R,
       {.no_bridge = true, .closing = true}, {H::PortReason, H::ResetAfterNoAnswer},
       {H::PortReason, H::CheckConnection}},
      {"image not recognised", RunKind::Flash, RUN_FILE_ERROR, R, {.not_recognised = true},
       {H::AnyImage}, {}},
      {"short page read", RunKind::Read, RUN_SHORT_READ, R, {}, {}, {H::CheckConnection}},
      {"stopped after the erase", RunKind::Flash, RUN_ABORTED, R, {.erased = true}, {},
       {H::GoOnAfterErase}},
      {"stopped before the erase", RunKind::Flash, RUN_ABORTED, R, {}, {}, {}},
      {"pages differ", RunKind::Verify, RUN_MISMATCH, R, {}, {}, {}},
      {"no image", RunKind::Flash, RUN_NO_IMAGE, R, {}, {}, {}},
      {"reset on a port that did not open", RunKind::Reset, RUN_PORT_ERROR, R, {},
       {H::PortReason}, {H::PortReason, H::CheckConnection}},
      // The doctor's verdict stays the last line, whatever it found.
      {"doctor", RunKind::Doctor, RUN_PORT_ERROR, R, {.no_bridge = true, .closing = true}, {},
       {}},
      {"doctor, refused page", RunKind::Doctor, RUN_PAGE_REFUSED, R, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = OutcomeOf(c.facts);
    // EXPECT rather than ASSERT, so a failing row does not hide the rows after it; the row's text
    // tells which one failed.
    EXPECT_EQ(ResultHints(FrontEndKind::CommandLine, c.kind, c.result, c.timing, outcome),
              c.command_line)
        << c.what;
    EXPECT_EQ(ResultHints(FrontEndKind::Window, c.kind, c.result, c.timing, outcome), c.window)
        << c.what;
  }
}

// Checks the ranking when several facts hold: a gone port comes before no answer at entry, which
// comes before no answer after the closing. With all three set the answer is PortGone; without the
// gone port it is NoAnswerAtEntry. The command line's reset hints above follow the same ranking.
TEST(ResultMeaning, TheBridgeIsLeftAsTheFirstFactThatHoldsSays) {
  struct Case {
    Facts facts;
    BridgeAfterRun left;
  };
  // The erase and an unrecognised image do not count here, which the second row pins down: both
  // are set and the bridge is still AsItShould.
  const Case cases[] = {
      {{}, BridgeAfterRun::AsItShould},
      {{.erased = true, .not_recognised = true}, BridgeAfterRun::AsItShould},
      {{.closing = true}, BridgeAfterRun::NoAnswerAfterClosing},
      {{.no_bridge = true}, BridgeAfterRun::NoAnswerAtEntry},
      {{.no_bridge = true, .closing = true}, BridgeAfterRun::NoAnswerAtEntry},
      {{.gone = true}, BridgeAfterRun::PortGone},
      {{.no_bridge = true, .closing = true, .gone = true}, BridgeAfterRun::PortGone},
  };
  // Rows have no text of their own, so a failure prints the three facts that decide the answer,
  // each as 0 or 1.
  for (const Case& c : cases)
    EXPECT_EQ(BridgeAfter(OutcomeOf(c.facts)), c.left)
        << "no bridge " << c.facts.no_bridge << ", closing " << c.facts.closing << ", gone "
        << c.facts.gone;
}

}  // namespace
