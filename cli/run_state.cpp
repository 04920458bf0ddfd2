/*
 * Turns what a run left behind into one line of text for the user: what became of the flash, where
 * the bridge stands and what to do next. RunStateText serves a run that has ended: it picks the
 * wording by the request's kind, mostly from the result and the outcome's fields, and then usually
 * adds what BridgeLeft says of the bridge. StateBeforeRun words a command that ended before its
 * run, and StateQuitAtOnce one cut off by a second interrupt. The texts carry no program name and
 * no line end, because StateLine adds both for stderr while the JSON result takes the bare text.
 */
#include "cli/run_state.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "engine/constants.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
#include "engine/platform/port_users.h"
#include "engine/platform/serial.h"
#include "engine/result_meaning.h"

using namespace tovrak;

namespace {

// How many differing pages the state line names; the log view lists more.
constexpr std::size_t DIFFERING_NAMED = 3;

// Has no punctuation of its own, since callers join it with "; ", ": " or ", then ". It is a char
// array, so one side of each + must already be a std::string.
constexpr char FLASH_AGAIN[] = "flash the image again";

// `index` counts pages from 0 through the whole flash, and both numbers in the name start at 0
// too, so index 0 is "sector 0, page 0".
std::string PageName(int index) {
  return "sector " + std::to_string(index / PAGES_PER_SECTOR) + ", page " +
         std::to_string(index % PAGES_PER_SECTOR);
}

// Only 1 takes the singular; 0 gives "0 pages".
std::string Pages(int count) { return std::to_string(count) + (count == 1 ? " page" : " pages"); }

// The verb after a count of pages: one page differs, two pages differ.
std::string Verb(int count, const char* plural, const char* singular) {
  // The plural form comes first in the parameters, and for a verb that is the one without the s: 1
  // gives "1 page matches", 2 gives "2 pages match". A count of 0 takes the plural.
  return count == 1 ? singular : plural;
}

// "(sector 0, page 3; sector 0, page 7; ...)": the first pages that differ.
std::string DifferingNamed(const std::vector<int>& differing) {
  std::string text = " (";
  // Five differing pages give three names and then "; ...", while exactly three give the names
  // alone. The text brings its own leading blank, so callers add none.
  const std::size_t named = std::min(differing.size(), DIFFERING_NAMED);
  for (std::size_t i = 0; i < named; ++i) text += (i > 0 ? "; " : "") + PageName(differing[i]);
  if (differing.size() > named) text += "; ...";
  return text + ")";
}

// A port that could not be opened says nothing of the bridge behind it: busy, with the
// programs that hold it where the system shows them, or not opened (the reason line
// above the state says why).
std::string PortNotOpened(int error_number, const std::string& port_name) {
  if (platform::ClassifyOpenError(error_number) != platform::OpenFailure::Busy)
    return "the port " + port_name + " could not be opened; " + STATE_NOT_TOUCHED;
  std::string holders;
  for (const platform::PortUser& user :
       platform::OtherPortUsers(platform::DevicePathForPortName(port_name))) {
    // An empty `holders` marks the first program, so two of them read ", held by a (pid 12), b
    // (pid 34)". A program whose name is not known still shows its pid.
    holders += holders.empty() ? ", held by " : ", ";
    holders += (user.program.empty() ? std::string("a program") : user.program) + " (pid " +
               std::to_string(user.pid) + ")";
  }
  // The open error alone decides that the port is busy; the search for holders may still come back
  // with nothing, and then the text names none.
  if (holders.empty()) holders = ", held by another program";
  return "the port " + port_name + " is busy" + holders + "; " + STATE_NOT_TOUCHED;
}

// Names the port outright, because --port auto finds only a bridge that answers AT, which one left
// in flash mode does not.
std::string ResetCommand(const std::string& port_name) {
  return "tovraktool-cli reset --port " + port_name;
}

// What the bridge was left in, after the state of the flash; "" when it left flash
// mode as it should.
std::string BridgeLeft(const RunOutcome& outcome, const std::string& port_name) {
  // Each text starts with "; " because RunStateText puts it straight after a finished state.
  switch (BridgeAfter(outcome)) {
    case BridgeAfterRun::PortGone:
      return "; once the port is back, " + ResetCommand(port_name) +
             " takes the bridge out of flash mode (or power the kit down and up)";
    case BridgeAfterRun::NoAnswerAtEntry:
      return "; if an interrupted run left the bridge in flash mode, " + ResetCommand(port_name) +
             " takes it out";
    case BridgeAfterRun::NoAnswerAfterClosing:
      return "; the bridge may still be in flash mode: " + ResetCommand(port_name) +
             " takes it out (or power the kit down and up)";
    case BridgeAfterRun::AsItShould:
      break;
  }
  return {};
}

// The flash after the erase frame, when the page loop ended before the image did.
std::string FlashCut(RunResult result, const RunOutcome& outcome) {
  // A count of pages that is also the index of the next page, as pages count from 0. With 5
  // passed, a refusal names page index 5, a stop comes "after" index 4, and the flash holds the
  // first 5 pages.
  const int held = outcome.pages_passed;
  const std::string holds = held > 0 ? "holds only the first " + Pages(held) : "holds none of the image";
  std::string cause;
  if (result == RUN_PAGE_REFUSED) {
    // A lost port and a refusal by the bridge arrive with the same result; only port_gone tells
    // them apart.
    cause = (outcome.port_gone ? "the line went away at " : "the bridge refused ") + PageName(held);
  } else {
    // The test for 0 keeps PageName from being asked for index -1.
    const std::string where = held > 0 ? "after " + PageName(held - 1) : "before the first page";
    // Whatever is neither a refused page nor a stop is put down to the image file, so a new result
    // that can end the page loop needs a branch of its own here.
    cause = (result == RUN_ABORTED ? "stopped " : "the image file changed or could not be read ") + where;
  }
  return cause + ": the flash is erased and " + holds + "; " + FLASH_AGAIN;
}

// The checks follow the order of the run: erase sent, erase confirmed, image written, pages
// checked. Each return relies on the earlier stages having been passed, so they cannot change
// places.
std::string FlashState(const RunRequest& request, RunResult result, const RunOutcome& outcome,
                       const std::string& port_name, const std::string& image_path) {
  if (!outcome.erase_frame_sent) return STATE_NOT_TOUCHED;
  if (!outcome.erase_confirmed) {
    if (result == RUN_ABORTED)
      return std::string("stopped during the erase: the flash is erased and holds none of the "
                         "image; ") + FLASH_AGAIN;
    return std::string("the erase was not confirmed: the flash may still hold parts of what it "
                       "held, and none of the image; power the kit down and up, then ") +
           FLASH_AGAIN;
  }
  if (!outcome.image_written) return FlashCut(result, outcome);
  if (!request.verify)
    return "written (" + Pages(outcome.pages_programmed) + "), not checked (--no-verify)";
  const int checked = outcome.pages_checked;
  const int to_check = outcome.pages_to_check;
  const auto differing = int(outcome.pages_differing.size());
  if (result == RUN_OK)
    return "written and checked: all " + Pages(to_check) + " " + Verb(to_check, "match", "matches") +
           " the image";
  if (result == RUN_MISMATCH)
    return "written, but " + std::to_string(differing) + " of " + Pages(to_check) + " read back " +
           Verb(differing, "differ", "differs") + DifferingNamed(outcome.pages_differing) + "; " +
           FLASH_AGAIN;
  // Reached with the image fully written and the check cut short, so it offers a verify instead of
  // another flash.
  return "written, but the check stopped after " + std::to_string(checked) + " of " +
         Pages(to_check) + ": tovraktool-cli verify --port " + port_name + " " + image_path +
         " checks it";
}

std::string VerifyState(RunResult result, const RunOutcome& outcome) {
  const int to_check = outcome.pages_to_check;
  const auto differing = int(outcome.pages_differing.size());
  // Comes before the look at the result, so that no text speaks of "all 0 pages".
  if (to_check == 0) return std::string("nothing was checked; ") + STATE_NOT_TOUCHED;
  if (result == RUN_OK)
    return "checked: all " + Pages(to_check) + " " + Verb(to_check, "match", "matches") + " the image";
  if (result == RUN_MISMATCH)
    return "checked: " + std::to_string(differing) + " of " + Pages(to_check) + " " +
           Verb(differing, "differ", "differs") + " from the image" +
           DifferingNamed(outcome.pages_differing) + "; " + FLASH_AGAIN;
  // Differences found before the stop are still told: 10 of 64 pages checked with one bad gives
  // "after 10 of 64 pages (1 differs so far)".
  return "the check stopped after " + std::to_string(outcome.pages_checked) + " of " +
         Pages(to_check) + " (" + std::to_string(differing) + " " +
         Verb(differing, "differ", "differs") + " so far); " + STATE_NOT_TOUCHED;
}

}  // namespace

std::string RunStateText(const RunRequest& request, RunResult result, const RunOutcome& outcome,
                         const std::string& port_name, const std::string& image_path) {
  // It stays in AT mode: nothing was erased or read, and no reset is needed.
  if (outcome.flash_mode_refused) return "the bridge refused flash mode; " + StateBeforeRun(request.kind);
  std::string state;
  // A case that breaks gets BridgeLeft's text added, one that returns does not. There is no
  // default: a kind without a case would leave `state` empty, and the line could then begin with
  // "; ".
  switch (request.kind) {
    case RunKind::Flash:
      state = FlashState(request, result, outcome, port_name, image_path);
      break;
    case RunKind::Verify:
      state = VerifyState(result, outcome);
      break;
    case RunKind::Read:
      // By the name the system stored it under (on Windows without a trailing dot or blank).
      state = result == RUN_OK ? "read: the whole flash is saved in " + platform::StoredPath(request.out_path)
                               : std::string("nothing was saved; ") + STATE_NOT_TOUCHED;
      break;
    case RunKind::Reset:
      // An open error is looked at before the result, as it says nothing about whether the bridge
      // answers.
      if (outcome.port_open_error != 0) return PortNotOpened(outcome.port_open_error, port_name);
      // Only an open that blocked is given up: nothing reached the bridge.
      if (result == RUN_ABORTED)
        return std::string("stopped before the port opened: nothing was sent; ") + STATE_NOT_TOUCHED;
      state = result == RUN_OK
                  ? std::string("the bridge answers: it is out of flash mode; ") + STATE_NOT_TOUCHED
                  : "the bridge does not answer on " + port_name + "; " + STATE_NOT_TOUCHED +
                        ": check the port, power the kit down and up, then run " +
                        ResetCommand(port_name) + " again";
      // Whether the bridge answers is the reset's own state.
      return state;
    case RunKind::BenchDumpPages:
    case RunKind::BenchCompareImage:
    case RunKind::Doctor:  // it reads at most a page; a bridge it left in flash mode is said below
      state = STATE_NOT_TOUCHED;
      break;
    case RunKind::BenchWriteRead:
      state = result == RUN_OK ? "sector 0, page 0 was programmed with the bytes 0 to 255 over "
                                 "what it held; the rest of the flash was not touched"
                               : STATE_NOT_TOUCHED;
      break;
    case RunKind::BenchEraseDump:
      state = result == RUN_OK ? std::string("the flash is erased and holds no image; ") + FLASH_AGAIN
                               : STATE_NOT_TOUCHED;
      break;
    case RunKind::BenchEraseProgram:
      state = result == RUN_OK ? std::string("the flash is erased but for sector 0, page 0 (the "
                                             "bytes 0 to 255); ") + FLASH_AGAIN
                               : STATE_NOT_TOUCHED;
      break;
  }
  return state + BridgeLeft(outcome, port_name);
}

// Also used by RunStateText when the bridge refused flash mode, since that run got no further than
// one that never started.
std::string StateBeforeRun(RunKind kind) {
  switch (kind) {
    case RunKind::Verify:
      return std::string("nothing was checked; ") + STATE_NOT_TOUCHED;
    case RunKind::Read:
      return std::string("nothing was saved; ") + STATE_NOT_TOUCHED;
    default:
      return STATE_NOT_TOUCHED;
  }
}

// Takes no outcome, because RunOnWorker calls it while the worker may still be running; the text
// therefore says only what may be so.
std::string StateQuitAtOnce(RunKind kind, const std::string& port_name) {
  // Lists the kinds that erase or program the flash. A new kind that does either belongs here, or
  // its user is not told that the flash may be half written.
  const bool writes = kind == RunKind::Flash || kind == RunKind::BenchWriteRead ||
                      kind == RunKind::BenchEraseDump || kind == RunKind::BenchEraseProgram;
  std::string state = "quit at once: the bridge may be in flash mode; " + ResetCommand(port_name) +
                      " takes it out";
  if (writes) state += ", and the flash may be erased or half written: " + std::string(FLASH_AGAIN);
  return state;
}
