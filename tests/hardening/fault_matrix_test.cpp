// The fault matrix: tovraktool-cli flash against tovrak-bridge-sim for every fault the
// simulated bridge can play, in each phase where it applies, and SIGINT in each phase.
// Each cell is a test (Cells/FaultMatrix.EndsCleanly/<fault>_<phase>) with its own
// bridge, image and flash, in real time; cells run side by side. Each cell adds its
// row to the table of what the cells showed, then its checks are asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/constants.h"
#include "engine/format.h"
#include "engine/readback.h"
#include "engine/reset.h"
#include "engine/serial_link.h"
#include "tests/hardening/hardening_support.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using namespace std::chrono_literals;
using hardening::Bytes;
using tovrak_test::ProgramProcess;
using tovrak_test::SimProcess;
using tovrak_test::TempDir;

// The fixed waits of a run, in milliseconds: the three handshake exchanges, the three
// set-up exchanges, the erase wait, the two exchanges of the closing sequence, and the
// patient read that gives up on a page acknowledgement.
constexpr int kHandshakeMs = 3 * AT_REPLY_PAUSE_MS;
constexpr int kSetupMs = 3 * AT_REPLY_PAUSE_MS;
constexpr int kEraseMs = ERASE_COUNTDOWN_STEPS * ERASE_COUNTDOWN_STEP_MS;
constexpr int kClosingMs = 2 * AT_REPLY_PAUSE_MS;
constexpr int kRefusedAckMs = PATIENT_READ_ATTEMPTS * (PATIENT_READ_PAUSE_MS + 5);
constexpr int kPageMs = 30;  // a page at line speed (268 bytes) with room to spare
// Slack on top of the fixed waits for a loaded machine; a hang is far beyond it.
constexpr int kSlackMs = 5000;

constexpr int kPages = 10;      // data pages of the image of most cells
constexpr int kLongPages = 200;  // cells that stop inside the page loop

// How a cell's run ends, as the job sees it.
enum class End {
  NoBridge,       // third handshake reply wrong: nothing else sent
  Complete,       // every page acknowledged
  Refused,        // page `stop_page` refused
  AbortBeforeErase,  // SIGINT before the erase frame: leaves flash mode, erases nothing
  AbortInCountdown,  // SIGINT after the erase frame
  AbortInLoop,       // SIGINT in the page loop
  AbortInVerify,     // flash --verify: the image written, the signal in the check after it
  ImageRefused,      // the image refused before the port is opened
  ImageChanged,      // the image file changed in the page loop: the run fails
};

struct Cell {
  std::string fault;
  std::string phase;
  std::vector<std::string> sim_args;
  End end = End::Complete;
  int stop_page = -1;             // Refused: the page named in the refusal text
  bool page_in_flight = false;    // the bridge may have programmed the refused page
  bool bridge_hangs_up = false;
  std::string sigint_after;       // transcript line prefix that triggers `stop_signal`
  int stop_signal = SIGINT;
  std::vector<std::string> cli_options;  // after "flash"
  int pages = kPages;
  // The command line starts with descriptors 0 to 2 closed: nothing is seen of its
  // output, and none of it may reach the line.
  bool standard_closed = false;
  tovrak_test::Standard standard = tovrak_test::Standard::Captured;
  // Before the cell's run: a run killed in the page loop leaves the bridge in flash
  // mode, the next one finds no bridge (and names reset), reset takes it out.
  bool left_in_flash_mode = false;
  // What becomes of the image file once the transcript shows `sigint_after` (then no
  // signal is sent).
  enum class Change { None, Emptied, CutShort, Grown, Rewritten } change = Change::None;
};

const char* ChangeName(Cell::Change change) {
  switch (change) {
    case Cell::Change::Emptied:
      return "emptied";
    case Cell::Change::CutShort:
      return "cut short";
    case Cell::Change::Grown:
      return "grown";
    case Cell::Change::Rewritten:
      return "rewritten in place";
    case Cell::Change::None:
      break;
  }
  return "";
}

Cell Make(std::string fault, std::string phase, std::vector<std::string> sim_args, End end,
          int stop_page = -1, bool page_in_flight = false, bool bridge_hangs_up = false) {
  Cell cell;
  cell.fault = std::move(fault);
  cell.phase = std::move(phase);
  cell.sim_args = std::move(sim_args);
  cell.end = end;
  cell.stop_page = stop_page;
  cell.page_in_flight = page_in_flight;
  cell.bridge_hangs_up = bridge_hangs_up;
  return cell;
}

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const std::string phase : {"handshake", "setup", "flash"}) {
    // A silent or garbling bridge in the handshake is not found; later, its first page
    // acknowledgement never comes (the page itself was programmed).
    const bool handshake = phase == "handshake";
    cells.push_back(Make("silent", phase, {"--silent=" + phase},
                     handshake ? End::NoBridge : End::Refused, 0, !handshake));
    cells.push_back(Make("garbage", phase, {"--garbage=" + phase},
                     handshake ? End::NoBridge : End::Refused, 0, !handshake));
    // Without the echo only the handshake fails: set-up replies are not examined.
    cells.push_back(Make("no echo", phase, {"--no-echo=" + phase},
                     handshake ? End::NoBridge : End::Complete));
  }
  cells.push_back(Make("refuse 0:4", "page loop", {"--refuse", "0:4"}, End::Refused, 4, false));
  cells.push_back(Make("split ack", "page loop", {"--split-ack"}, End::Complete));
  // "pass" + CR LF: the CR LF opens the next acknowledgement, so page 1 fails although
  // the bridge programmed it.
  cells.push_back(Make("pass+CRLF", "page loop", {"--ack-crlf"}, End::Refused, 1, true));
  cells.push_back(Make("hang-up", "flash mode entry", {"--hangup-after", "0"}, End::Refused, 0,
                   false, true));
  cells.push_back(Make("hang-up", "page loop", {"--hangup-after", "3"}, End::Refused, 3, false,
                   true));
  // The erase outlasts the host's wait: page 0 is answered after the patient read gave up.
  cells.push_back(Make("slow erase", "countdown", {"--slow-erase"}, End::Refused, 0, true));

  Cell sigint = Make("SIGINT", "handshake", {}, End::AbortBeforeErase);
  sigint.sigint_after = "AT AT";
  cells.push_back(sigint);
  sigint.phase = "setup";
  sigint.sigint_after = "AT AT+CWSAP=";
  cells.push_back(sigint);
  sigint.phase = "countdown";
  sigint.end = End::AbortInCountdown;
  sigint.sigint_after = "FRAME C7 0 0 0";
  cells.push_back(sigint);
  sigint.phase = "page loop";
  sigint.end = End::AbortInLoop;
  sigint.sim_args = {"--baud-timing"};
  sigint.sigint_after = "FRAME 02 0 20 0";
  sigint.pages = kLongPages;
  cells.push_back(sigint);

  // A closed terminal window, a dropped session, the quit key: a stop like SIGTERM.
  for (const auto& [name, number] : {std::pair{"SIGHUP", SIGHUP}, std::pair{"SIGQUIT", SIGQUIT}}) {
    Cell stop = sigint;
    stop.fault = name;
    stop.stop_signal = number;
    cells.push_back(stop);
  }
  Cell left = Make("left in flash mode", "killed, then reset", {"--baud-timing"}, End::Complete);
  left.left_in_flash_mode = true;
  left.pages = kLongPages;
  cells.push_back(left);

  // A terminal that stops taking output (Ctrl-S, a frozen session) holds up neither the
  // run nor the stop that follows.
  Cell frozen = sigint;
  frozen.fault = "terminal stops draining";
  frozen.phase = "then SIGTERM";
  frozen.stop_signal = SIGTERM;
  frozen.standard = tovrak_test::Standard::Terminal;
  cells.push_back(frozen);

  // A reader of stdout that goes away kills nothing: the exit status is the job's.
  Cell reader_gone = Make("stdout's reader gone", "whole run", {}, End::Complete);
  reader_gone.standard = tovrak_test::Standard::ReaderGone;
  cells.push_back(reader_gone);

  // Replies the job does not wait for must not be taken for a page's acknowledgement.
  cells.push_back(Make("set-up reply 350 ms late", "set-up", {"--late-reply", "6:350"},
                       End::Complete));
  cells.push_back(Make("unsolicited text", "countdown", {"--unsolicited", "6:300"}, End::Complete));

  Cell empty = Make("empty image", "before the port", {}, End::ImageRefused);
  empty.pages = 0;
  cells.push_back(empty);
  for (const Cell::Change change : {Cell::Change::Emptied, Cell::Change::CutShort,
                                    Cell::Change::Grown, Cell::Change::Rewritten}) {
    for (const bool verify : {false, true}) {
      if (change == Cell::Change::Rewritten && verify) continue;
      Cell changed = Make(std::string("image ") + ChangeName(change), "page loop",
                          {"--baud-timing"}, End::ImageChanged);
      if (verify) {
        changed.phase += ", --verify";
        changed.cli_options = {"--verify"};
      }
      changed.change = change;
      changed.sigint_after = "FRAME 02 0 20 0";
      changed.pages = kLongPages;
      cells.push_back(changed);
    }
  }

  Cell closed = Make("fds 0-2 closed", "whole run", {}, End::Complete);
  closed.standard_closed = true;
  cells.push_back(closed);
  // A stop during the check of --verify, with no descriptors to write the stop note to:
  // none of it may reach the port.
  Cell closed_stop = sigint;
  closed_stop.fault = "fds 0-2 closed";
  closed_stop.phase = "SIGTERM in --verify";
  closed_stop.end = End::AbortInVerify;
  closed_stop.cli_options = {"--verify"};
  closed_stop.sigint_after = "FRAME 03 0 5 0";
  closed_stop.stop_signal = SIGTERM;
  closed_stop.standard_closed = true;
  cells.push_back(closed_stop);
  return cells;
}

// The longest a cell may take, from the fixed waits of the phases it goes through.
int BoundMs(const Cell& cell) {
  int ms = kHandshakeMs;
  switch (cell.end) {
    case End::NoBridge:
      break;
    case End::AbortBeforeErase:
      ms += kSetupMs + kClosingMs;
      break;
    case End::AbortInCountdown:
      ms += kSetupMs + ERASE_COUNTDOWN_STEP_MS + kClosingMs;
      break;
    case End::ImageRefused:
      ms = 0;
      break;
    case End::AbortInLoop:
    case End::ImageChanged:
    case End::Complete:
      ms += kSetupMs + kEraseMs + cell.pages * kPageMs + kClosingMs;
      break;
    case End::AbortInVerify:  // and the check's pages, in the same session
      ms += kSetupMs + kEraseMs + cell.pages * kPageMs + cell.pages * kPageMs + kClosingMs;
      break;
    case End::Refused:
      ms += kSetupMs + kEraseMs + cell.stop_page * kPageMs + kRefusedAckMs + kClosingMs;
      break;
  }
  return ms + ms / 4 + kSlackMs;
}

struct Outcome {
  bool started = false;
  std::string setup_error;
  tovrak_test::RunResult run;
  std::string port;
  std::vector<std::string> transcript;
  Bytes flash;
  Bytes image;
  std::string image_path;
  std::string prelude_error;   // what the runs before the cell's run did wrong, if anything
  std::size_t prelude_lines = 0;  // transcript lines before the cell's run
  bool image_unchanged = false;
  bool port_reopened = false;
  int sim_status = -1;
};

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(prefix); });
}

// Changes the image file in place, as an editor or a build writing it again would.
// False when the change could not be made.
bool ChangeImage(const std::filesystem::path& path, Cell::Change change, const Bytes& image) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool done = false;
  switch (change) {
    case Cell::Change::Emptied:
      done = ::ftruncate(fd, 0) == 0;
      break;
    case Cell::Change::CutShort:
      done = ::ftruncate(fd, off_t(image.size() / 2)) == 0;
      break;
    case Cell::Change::Grown: {
      const Bytes more = hardening::DataImage(3);
      done = ::pwrite(fd, more.data(), more.size(), off_t(image.size())) == ssize_t(more.size());
      break;
    }
    case Cell::Change::Rewritten: {
      const Bytes other(image.size(), 0x3C);
      done = ::pwrite(fd, other.data(), other.size(), 0) == ssize_t(other.size());
      break;
    }
    case Cell::Change::None:
      break;
  }
  ::close(fd);
  return done;
}

void LeaveInFlashModeThenReset(SimProcess& sim,
                               const std::filesystem::path& image_path, Outcome& outcome) {
  const std::string& port = outcome.port;
  std::string& error = outcome.prelude_error;
  auto killed = ProgramProcess::Start(tovrak_test::CliBinary(),
                                      {"flash", "--port", port, image_path.string()});
  if (!killed || !sim.WaitForTranscriptLine("FRAME 02 0 5 0", 60s)) {
    error = "the first run did not reach the page loop";
    return;
  }
  killed->Signal(SIGKILL);
  killed->Wait();
  const auto stuck = tovrak_test::RunProgram(tovrak_test::CliBinary(),
                                             {"flash", "--port", port, image_path.string()});
  const std::string hint = "tovraktool-cli reset --port " + port;
  if (stuck.exit_status != 3 || stuck.out != hardening::NoBridgeText(port) ||
      stuck.err.find(hint) == std::string::npos)
    error += "next flash: " + std::to_string(stuck.exit_status) + " [" + stuck.out + "] [" +
             stuck.err + "]; ";
  const auto reset = tovrak_test::RunProgram(tovrak_test::CliBinary(), {"reset", "--port", port});
  if (reset.exit_status != 0 || reset.out != FormatText(FMT_BRIDGE_ANSWERS, port.c_str()))
    error += "reset: " + std::to_string(reset.exit_status) + " [" + reset.out + "]; ";
  outcome.prelude_lines = sim.Transcript().size();
}

Outcome RunCell(const Cell& cell) {
  Outcome outcome;
  TempDir dir;
  tovrak_test::WriteFileBytes(dir / "flash.bin", hardening::EarlierFlash());
  outcome.image = hardening::DataImage(cell.pages);
  const auto image_path = dir / "image.rpd";
  outcome.image_path = image_path.string();
  tovrak_test::WriteFileBytes(image_path, outcome.image);
  const auto before = hardening::StampOf(image_path);

  auto sim = SimProcess::Start(dir.Path(), cell.sim_args);
  if (!sim) {
    outcome.setup_error = "tovrak-bridge-sim did not start";
    return outcome;
  }
  outcome.port = sim->PortPath();
  if (cell.left_in_flash_mode) LeaveInFlashModeThenReset(*sim, image_path, outcome);
  std::vector<std::string> args = {"flash"};
  args.insert(args.end(), cell.cli_options.begin(), cell.cli_options.end());
  // A cell without --verify runs the job alone, without the check after it.
  if (std::find(args.begin(), args.end(), "--verify") == args.end()) args.push_back("--no-verify");
  args.insert(args.end(), {"--port", outcome.port, image_path.string()});
  auto cli = ProgramProcess::Start(
      tovrak_test::CliBinary(), args, {},
      cell.standard_closed ? tovrak_test::Standard::Closed : cell.standard);
  if (!cli) {
    outcome.setup_error = "tovraktool-cli did not start";
    return outcome;
  }
  outcome.started = true;
  if (!cell.sigint_after.empty()) {
    if (!sim->WaitForTranscriptLine(cell.sigint_after, 60s))
      outcome.setup_error = "no transcript line " + cell.sigint_after;
    else if (cell.change == Cell::Change::None) {
      if (cell.standard == tovrak_test::Standard::Terminal) {
        cli->TypeAtTerminal("\x13");  // Ctrl-S: the terminal takes no more output
        std::this_thread::sleep_for(300ms);  // some pages go by meanwhile
      }
      cli->Signal(cell.stop_signal);
    }
    else if (!ChangeImage(image_path, cell.change, outcome.image))
      outcome.setup_error = "the image could not be changed";
  }
  outcome.run = cli->Wait(std::chrono::milliseconds(BoundMs(cell)) + 30s);

  if (!cell.bridge_hangs_up) {
    // A bridge still busy (a slow erase) takes the closing bytes from its input later.
    tovrak_test::WaitUntil(
        [&] {
          const auto lines = sim->Transcript();
          return !Has(lines, "AT AT+FLASH=t") ||
                 (Has(lines, "FRAME 99 ") && !lines.empty() && lines.back() == "AT AT");
        },
        5s);
    // A second run can open the port: the first one let go of it.
    const HANDLE port = OpenBridgePort(outcome.port);
    outcome.port_reopened = port != INVALID_HANDLE_VALUE;
    CloseHandle(port);
  }
  outcome.sim_status = sim->Stop();
  outcome.transcript = sim->Transcript();
  outcome.flash = sim->Flash();
  outcome.image_unchanged = hardening::StampOf(image_path) == before;
  return outcome;
}

// The checks of one cell; each returns "" when it holds, else what was seen.
struct Verdict {
  std::string exit, log, time, port, closing, image, flash;
};

int ExpectedExit(End end) {
  switch (end) {
    case End::NoBridge:
      return 3;
    case End::Complete:
      return 0;
    case End::Refused:
      return 4;
    case End::ImageRefused:
    case End::ImageChanged:
      return 2;
    default:
      return 5;
  }
}

// What a run sends in AT mode (the check of --verify asks for the soft AP instead of
// setting it), as the transcript shows it.
const char* const kRunLines[] = {"AT AT", "AT AT+CWSAP?", "AT AT+CWSAP=\"Tovrak\",\"\",1,0,1,0",
                                 "AT AT+CIPAP=\"192.168.4.1\",\"192.168.4.1\",\"255.255.255.0\"",
                                 "AT AT+FLASH=t"};

// The first transcript line that no run sends: a stray byte in flash mode, or an AT
// line of something else (a text meant for the terminal, say). "" when there is none.
std::string ForeignLine(const std::vector<std::string>& transcript) {
  for (const std::string& line : transcript) {
    const bool known_at = std::any_of(std::begin(kRunLines), std::end(kRunLines),
                                      [&](const char* run_line) { return line == run_line; });
    if (line.starts_with("AT ") ? !known_at : line.starts_with("STRAY") || line.starts_with("BREAK"))
      return line;
  }
  return "";
}

std::string CheckLog(const Cell& cell, const Outcome& o) {
  const std::string& out = o.run.out;
  if (!o.prelude_error.empty()) return o.prelude_error;
  const std::vector<std::string> own(
      o.transcript.begin() + long(std::min(o.prelude_lines, o.transcript.size())), o.transcript.end());
  if (const std::string foreign = ForeignLine(own); !foreign.empty())
    return "on the line: " + foreign;
  // Without descriptors there is nothing to see; the run's own texts are checked where
  // they can be seen, in the other cells.
  if (cell.standard_closed) return out.empty() && o.run.err.empty() ? "" : "[" + out + "]";
  if (cell.standard == tovrak_test::Standard::Terminal)
    return out.empty() && o.run.err.empty() ? "" : "[" + out + "] [" + o.run.err + "]";
  // stderr, no terminal either, has the progress lines and nothing of the command line's own.
  if (cell.standard == tovrak_test::Standard::ReaderGone)
    return out.empty() && o.run.err.find("tovraktool-cli:") == std::string::npos
               ? ""
               : "[" + out + "] [" + o.run.err + "]";
  std::string expected;
  switch (cell.end) {
    case End::NoBridge:
      expected = hardening::NoBridgeText(o.port);
      break;
    case End::Complete:
      expected = hardening::CompleteText();
      break;
    case End::Refused:
      expected = (cell.stop_page == 0 ? FormatText(FMT_ERASE_COUNTDOWN, 1)
                                      : hardening::ProgressText(cell.stop_page - 1, cell.pages)) +
                 hardening::RefusalText(0, cell.stop_page);
      break;
    case End::AbortBeforeErase:
      expected = TXT_BEGIN;
      break;
    case End::AbortInCountdown:
      return out.starts_with("erasing flash..... wait ") && out.find('\n') == out.size() - 1
                 ? ""
                 : "[" + out + "]";
    case End::AbortInLoop:
      return out.starts_with("Flashing ") && out.find("Flash error") == std::string::npos
                 ? ""
                 : "[" + out + "]";
    case End::ImageRefused:
      expected = hardening::EmptyImageText(o.image_path);
      break;
    case End::ImageChanged:
      // The last progress text, then the failure: never the completion text, and no
      // check of --verify after it.
      return out.starts_with("Flashing ") &&
                     out.ends_with(hardening::ImageChangedText(o.image_path)) &&
                     out.find("complete\nPls power-down") == std::string::npos
                 ? ""
                 : "[" + out + "]";
    case End::AbortInVerify:
      return out.starts_with(FormatText(FMT_WRITTEN, 100.0)) &&
                     out.find("Stopped before sector 0, page ") != std::string::npos &&
                     out.ends_with(std::string(TXT_WRITTEN_NOT_CHECKED) + TXT_POWER_DOWN + "\n")
                 ? ""
                 : "[" + out + "]";
  }
  expected = hardening::AsStdout(expected);
  return out == expected ? "" : "[" + out + "] expected [" + expected + "]";
}

// Sector and page of the closing frame, or nullopt.
std::optional<std::pair<int, int>> ClosingFrame(const std::vector<std::string>& transcript) {
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    int sector = -1, page = -1;
    if (std::sscanf(it->c_str(), "FRAME 99 %d %d 0", &sector, &page) == 2)
      return std::make_pair(sector, page);
  }
  return std::nullopt;
}

// The page after the last one the bridge received (`form`: PAGE or FRAME 03 lines).
int NextAfterLastPage(const std::vector<std::string>& transcript,
                      const char* form = "PAGE %d %d") {
  int next = 0;
  for (const auto& line : transcript) {
    int sector = -1, page = -1;
    if (std::sscanf(line.c_str(), form, &sector, &page) == 2) next = sector * 256 + page + 1;
  }
  return next;
}

Verdict Judge(const Cell& cell, const Outcome& o) {
  Verdict v;
  const int want_exit = ExpectedExit(cell.end);
  if (o.run.exit_status != want_exit)
    v.exit = std::to_string(o.run.exit_status) + " (want " + std::to_string(want_exit) + ")";
  v.log = CheckLog(cell, o);
  const int bound = BoundMs(cell);
  if (o.run.elapsed.count() > bound)
    v.time = std::to_string(o.run.elapsed.count()) + " ms > " + std::to_string(bound);

  if (!cell.bridge_hangs_up && !o.port_reopened) v.port = "cannot reopen";
  if (cell.bridge_hangs_up && !Has(o.transcript, "HANGUP")) v.port = "no HANGUP";

  // The closing frame, and the last AT, whenever flash mode was entered; no frame at
  // all when the bridge was not found. A bridge that hung up hears nothing more.
  const bool flash_mode = Has(o.transcript, "AT AT+FLASH=t");
  const auto closing = ClosingFrame(o.transcript);
  int end_page = 0;  // pages [0, end_page) acknowledged
  switch (cell.end) {
    case End::Complete:
      end_page = cell.pages;
      break;
    case End::AbortInVerify: {
      // The check runs in the job's own session: its closing frame stands where the
      // writing ended, whatever page the check had reached.
      end_page = cell.pages;
      const int checked = NextAfterLastPage(o.transcript, "FRAME 03 %d %d");
      if (checked < 6 || checked >= cell.pages)
        v.closing = "check stopped at page " + std::to_string(checked) + "; ";
      break;
    }
    case End::Refused:
      end_page = cell.stop_page;
      break;
    case End::AbortInLoop:
    case End::ImageChanged:
      end_page = NextAfterLastPage(o.transcript);
      break;
    default:
      break;
  }
  if (cell.end == End::ImageRefused) {
    if (!o.transcript.empty()) v.closing = "the bridge heard " + o.transcript.front();
  } else if (cell.end == End::NoBridge) {
    if (flash_mode || Has(o.transcript, "FRAME ")) v.closing = "frames sent";
  } else if (!flash_mode) {
    v.closing = "no AT+FLASH=t";
  } else if (!cell.bridge_hangs_up) {
    const int at = end_page;
    const std::pair<int, int> want{at / 256, at % 256};
    if (!closing || *closing != want || o.transcript.back() != "AT AT")
      v.closing += closing ? "FRAME 99 " + std::to_string(closing->first) + " " +
                                 std::to_string(closing->second)
                           : "missing";
  }
  if (cell.end == End::AbortInLoop && (end_page < 21 || end_page >= cell.pages))
    v.closing += " stopped at page " + std::to_string(end_page);

  if (cell.end == End::ImageChanged && end_page >= cell.pages)
    v.closing += " every page sent";
  if (o.image_unchanged == (cell.change != Cell::Change::None))
    v.image = o.image_unchanged ? "not changed by the test" : "changed";

  // The flash: untouched without an erase; else erased with exactly the acknowledged
  // pages programmed, and the one page whose answer was lost allowed either way.
  const bool erased = Has(o.transcript, "FRAME C7 0 0 0");
  // A bridge that hangs up on entering flash mode never hears the erase frame.
  const bool erase_expected = cell.end != End::NoBridge && cell.end != End::AbortBeforeErase &&
                              cell.end != End::ImageRefused &&
                              !(cell.bridge_hangs_up && cell.stop_page == 0);
  if (erased != erase_expected) {
    v.flash = erased ? "erased" : "not erased";
  } else if (!erased) {
    if (o.flash != hardening::EarlierFlash()) v.flash = "changed without an erase";
  } else {
    Bytes want = hardening::FlashWith(o.image, end_page);
    if (cell.page_in_flight && o.flash.size() == want.size() &&
        hardening::FlashPage(o.flash, end_page) ==
            hardening::FlashPage(hardening::FlashWith(o.image, end_page + 1), end_page)) {
      want = hardening::FlashWith(o.image, end_page + 1);
    }
    if (o.flash != want) v.flash = "differs from pages [0, " + std::to_string(end_page) + ")";
  }
  return v;
}

std::string Mark(const std::string& failure, const std::string& ok = "ok") {
  return failure.empty() ? ok : "FAIL: " + failure;
}

const std::vector<Cell>& AllCells() {
  static const std::vector<Cell> cells = Cells();
  return cells;
}

std::string CellName(std::size_t index) {
  const Cell& cell = AllCells()[index];
  return hardening::TestNameOf(cell.fault + " " + cell.phase);
}

// One test per cell. Run together in one process (the program on its own, or a filter
// that selects several), the cells run side by side, as ctest runs their processes.
class FaultMatrix : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() {
    s_cells.Start(AllCells().size(), CellName,
                  [](std::size_t index) { return RunCell(AllCells()[index]); });
  }
  inline static hardening::SideBySide<Outcome> s_cells;
};

TEST_P(FaultMatrix, EndsCleanly) {
  const std::size_t index = GetParam();
  const Cell& c = AllCells()[index];
  const Outcome o = s_cells.Take(index);
  const Verdict v = Judge(c, o);
  hardening::PublishRow(
      "\nFault matrix: tovraktool-cli flash against tovrak-bridge-sim",
      {"fault", "phase", "exit", "log text", "time ms (bound)", "port", "closing frame", "image",
       "flash"},
      "fault_matrix.txt", index, AllCells().size(),
      {c.fault, c.phase, Mark(v.exit, std::to_string(o.run.exit_status)), Mark(v.log),
       Mark(v.time,
            std::to_string(o.run.elapsed.count()) + " (" + std::to_string(BoundMs(c)) + ")"),
       Mark(v.port, c.bridge_hangs_up ? "bridge gone" : "reopened"),
       Mark(v.closing, c.end == End::NoBridge       ? "none (no flash mode)"
                       : c.end == End::ImageRefused ? "none (bridge untouched)"
                       : c.bridge_hangs_up          ? "n/a (bridge gone)"
                                                    : "sent"),
       Mark(v.image, c.change == Cell::Change::None ? "unchanged" : ChangeName(c.change)),
       Mark(v.flash)});

  ASSERT_TRUE(o.started) << o.setup_error;
  EXPECT_EQ(o.setup_error, "");
  EXPECT_EQ(v.exit, "") << o.run.err;
  EXPECT_EQ(v.log, "");
  EXPECT_EQ(v.time, "");
  EXPECT_EQ(v.port, "");
  EXPECT_EQ(v.closing, "");
  EXPECT_EQ(v.image, "");
  EXPECT_EQ(v.flash, "");
  EXPECT_EQ(o.sim_status, 0) << "tovrak-bridge-sim exit status";
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::Range<std::size_t>(0, AllCells().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return CellName(info.param);
                         });

}  // namespace
