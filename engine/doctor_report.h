// What the doctor leaves in a run's outcome: its checks, in the order it made them, and
// the verdict of the whole. Values only, so that a RunOutcome can hold them without the
// doctor's procedure (engine/doctor.h says what each check is).
#pragma once

#include <string>
#include <vector>

// The checks, in the order a chain is walked.
enum class DoctorCheckKind {
  Adapters,
  Brltty,
  Port,
  ModemManager,
  LatencyTimer,
  Bridge,
  FlashMode,
  Firmware,
  PageRead,
};

enum class CheckVerdict {
  Passed,
  Failed,         // the chain breaks here; `fix` says what to do
  Noted,          // a fact without a verdict (a `fix` may still say how to do better)
  NotApplicable,  // the system has no such thing (brltty on Windows)
  Skipped,        // not made: an earlier check failed, or it was not asked for
};

struct DoctorCheck {
  DoctorCheckKind kind = DoctorCheckKind::Adapters;
  std::string port;  // the port the check was made on; "" for the machine's checks
  CheckVerdict verdict = CheckVerdict::Skipped;
  std::string detail;  // one line of printable text, without a line end
  std::string fix;     // the one thing to do; "" when there is none
};

struct DoctorReport {
  std::vector<DoctorCheck> checks;  // in the order they were made
  std::string verdict;              // the last line, with its line end
  std::string port;                 // the port whose chain gave the result; "" for none
};
