// The fault matrix: tovraktool-cli flash against tovrak-bridge-sim for every fault the
// simulated bridge can play, in each phase where it applies, and SIGINT in each phase;
// and the faults of the line itself: a byte dropped, flipped or inserted in either
// direction at a chosen place, or the line closed (a USB adapter pulled out), by a pty
// proxy between the command line and the bridge (tests/support/line_proxy.h).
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
#include "tests/support/line_proxy.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using namespace std::chrono_literals;
using hardening::Bytes;
using tovrak_test::ProgramProcess;
using tovrak_test::SimProcess;
using tovrak_test::TempDir;

// The fixed waits of a run, in milliseconds: the three handshake exchanges, the three
// set-up exchanges, the erase wait, the pages read back to check the erase, the
// exchanges of the closing sequence (at most: every attempt with every "AT"), the
// patient read that gives up on a page acknowledgement and the one that gives up on a
// page read.
// The handshake: the line settled, three "AT" lines, and the further ones a reply
// without an answer earns.
constexpr int kHandshakeMs =
    LINE_SETTLE_QUIET_MS + (3 + HANDSHAKE_EXTRA_PINGS) * AT_REPLY_PAUSE_MS;
constexpr int kSetupMs = 3 * AT_REPLY_PAUSE_MS;
constexpr int kEraseMs = ERASE_COUNTDOWN_STEPS * ERASE_COUNTDOWN_STEP_MS;
constexpr int kPageMs = 30;  // a page at line speed (268 bytes) with room to spare
constexpr int kEraseCheckMs = (1 + FLASH_SECTORS) * kPageMs;
constexpr int kClosingMs = CLOSING_ATTEMPTS * (1 + CLOSING_PINGS) * AT_REPLY_PAUSE_MS;
constexpr int kRefusedAckMs = PATIENT_READ_ATTEMPTS * (PATIENT_READ_PAUSE_MS + 5);
constexpr int kShortPageMs = PATIENT_READ_ATTEMPTS * (PATIENT_READ_PAUSE_MS + int(PAGE_BYTES) + 5);
// Slack on top of the fixed waits for a loaded machine; a hang is far beyond it.
constexpr int kSlackMs = 5000;

constexpr int kPages = 10;      // data pages of the image of most cells
constexpr int kLongPages = 200;  // cells that stop inside the page loop

// How a cell's run ends, as the job sees it.
enum class End {
  NoBridge,       // third handshake reply wrong: nothing else sent
  FlashModeRefused,  // "AT+FLASH=t" answered ERROR: no frame sent, the flash untouched
  // The bridge hangs up as it enters flash mode, just after its answer: the job sees the
  // line gone before the erase frame (said at once, the flash untouched, exit 3), or,
  // when the hang-up comes a moment later, in the check of the erase (exit 4).
  GoneAtEntry,
  Complete,       // every page acknowledged
  Refused,        // page `stop_page` refused
  AbortBeforeErase,  // SIGINT before the erase frame: leaves flash mode, erases nothing
  AbortInCountdown,  // SIGINT after the erase frame
  AbortInLoop,       // SIGINT in the page loop
  AbortInVerify,     // flash --verify: the image written, the signal in the check after it
  ImageRefused,      // the image refused before the port is opened
  ImageChanged,      // the image file changed in the page loop: the run fails
  NotErased,         // the pages read back after the erase wait were not all blank
  LineFault,         // a fault of the line: see LineCell
};

// A cell of the line: the fault the proxy plays, and what the run must show.
struct LineCell {
  tovrak_test::LineFault fault;
  std::string place;  // where the fault falls, for the table
  int exit = 0;
  // The whole final text ("<port>" stands for the port the command line was given), or,
  // with `log_holds`, a text it holds.
  std::string log;
  bool log_holds = false;
  enum class Flash {
    Image,    // the flash holds the image
    Earlier,  // untouched: no erase, nothing programmed
    Blank,    // erased, nothing programmed
    Any,      // a page was spoiled on its way: no success is all that counts
  } flash = Flash::Image;
  // The line went away with the bridge in flash mode: reset must be named, and once the
  // bridge's own line is used, reset must bring it back.
  bool left_in_flash_mode = false;
  bool reset_named = false;  // stderr names tovraktool-cli reset
  int closing_frames = -1;   // FRAME 99 lines the bridge took; -1: not counted
  bool only_fill_strays = false;  // no stray byte at the bridge but the fill's 0xFF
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
  // Refused and NotErased: what the log holds after the texts of that end ("<port>"
  // stands for the port).
  std::string log_after;
  std::optional<LineCell> line;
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

// Stands for the port the command line was given, in the texts a cell expects.
constexpr char kPort[] = "<port>";

std::string WithPort(std::string text, const std::string& port) {
  for (std::size_t at = text.find(kPort); at != std::string::npos; at = text.find(kPort, at))
    text.replace(at, std::string(kPort).size(), port);
  return text;
}

// The line faults. The places are found by what passes the line before them: the end
// of the soft access point's address line, of "AT+FLASH=t" and its reply, of a page
// block's trailer (55 AA 55 AA, which the cells' images never hold) or of an
// acknowledgement.
std::vector<Cell> LineCells() {
  using tovrak_test::LineFault;
  using Kind = LineFault::Kind;
  using Flash = LineCell::Flash;
  constexpr auto kToBridge = LineFault::Direction::ToBridge;
  constexpr auto kToHost = LineFault::Direction::ToHost;
  const std::string address_line_end = "255.255.255.0\"\r\n";
  const std::string flash_mode_line = "AT+FLASH=t\r\n";
  const std::string flash_mode_echo = "AT+FLASH=t\r";
  const std::string flash_mode_reply = "AT+FLASH=t\r\r\n\r\nOK\r\n";
  const std::string trailer = "\x55\xAA\x55\xAA";
  const std::string tail = std::string(TXT_FLASH_ERROR_POWER) + TXT_FLASH_ERROR_HELP;
  const std::string countdown_end = FormatText(FMT_ERASE_COUNTDOWN, 1);
  const std::string gone = FormatText(FMT_PORT_GONE, kPort);
  // Page 2 of the image refused: the progress text of page 1, then the refusal.
  const std::string page_2_refused =
      hardening::ProgressText(1, kPages) + hardening::RefusalText(0, 2);
  const std::string complete = hardening::CompleteText();

  std::vector<Cell> cells;
  auto add = [&](const std::string& fault, LineCell line, std::vector<std::string> cli_options = {}) {
    Cell cell = Make("line: " + fault, line.place, {}, End::LineFault);
    cell.cli_options = std::move(cli_options);
    cell.line = std::move(line);
    cells.push_back(std::move(cell));
  };
  auto fault = [](Kind kind, LineFault::Direction direction, std::string anchor, int occurrence,
                  std::size_t offset) {
    LineFault f;
    f.kind = kind;
    f.direction = direction;
    f.anchor = std::move(anchor);
    f.occurrence = occurrence;
    f.offset = offset;
    return f;
  };

  // To the bridge. "AT+FLASH=t" spoiled: the bridge answers ERROR and stays in AT mode;
  // the job stops before the erase frame.
  add("byte dropped to the bridge",
      {.fault = fault(Kind::Drop, kToBridge, address_line_end, 1, 2), .place = "in AT+FLASH=t",
       .exit = 3,
       .log = std::string(TXT_BEGIN) + FormatText(FMT_FLASH_MODE_REFUSED, kPort, TXT_ANSWER_ERROR) +
              TXT_HELP_NO_BRIDGE,
       .flash = Flash::Earlier});
  // The erase frame spoiled: the old contents stay, and the pages read back show it
  // before one page is programmed over them.
  const std::string not_erased = countdown_end + FormatText(FMT_NOT_ERASED, 0, 0) + tail;
  add("byte dropped to the bridge",
      {.fault = fault(Kind::Drop, kToBridge, flash_mode_line, 1, 3), .place = "in the erase frame",
       .exit = 4, .log = not_erased, .flash = Flash::Earlier});
  LineFault flipped = fault(Kind::Flip, kToBridge, flash_mode_line, 1, 1);
  flipped.flip_mask = 0x40;  // opcode C7 becomes C3, which the bridge ignores
  add("byte flipped to the bridge",
      {.fault = flipped, .place = "in the erase frame", .exit = 4, .log = not_erased,
       .flash = Flash::Earlier});
  add("byte inserted to the bridge",
      {.fault = fault(Kind::Insert, kToBridge, flash_mode_line, 1, 4), .place = "in the erase frame",
       .exit = 4, .log = not_erased, .flash = Flash::Earlier});
  // A byte lost in a page block: the bridge waits for one more byte of it. The fill
  // completes the block, so that the closing frame is taken at once: no other stray
  // byte than the fill.
  add("byte dropped to the bridge",
      {.fault = fault(Kind::Drop, kToBridge, trailer, 2, FRAME_SIZE + 100),
       .place = "in page 2's block", .exit = 4, .log = page_2_refused, .flash = Flash::Any,
       .closing_frames = 1, .only_fill_strays = true});
  // A page's data spoiled on its way is acknowledged all the same (a byte put in shifts
  // the block, whose trailer the bridge does not judge): only the read-back sees it.
  LineFault data_flipped = fault(Kind::Flip, kToBridge, trailer, 2, FRAME_SIZE + 100);
  add("byte flipped to the bridge",
      {.fault = data_flipped, .place = "in page 2's block, --verify", .exit = 6,
       .log = "mismatch: sector 0, page 2\n1 page differs\n", .log_holds = true,
       .flash = Flash::Any},
      {"--verify"});
  add("byte inserted to the bridge",
      {.fault = fault(Kind::Insert, kToBridge, trailer, 2, FRAME_SIZE + 100),
       .place = "in page 2's block, --verify", .exit = 6,
       .log = "mismatch: sector 0, page 2\n1 page differs\n", .log_holds = true,
       .flash = Flash::Any},
      {"--verify"});
  // The closing frame spoiled: no answer to "AT", so it is sent again, after the fill.
  add("byte dropped to the bridge",
      {.fault = fault(Kind::Drop, kToBridge, trailer, kPages, 2), .place = "in the closing frame",
       .exit = 0, .log = complete, .closing_frames = 1});

  // The line closed: the reason says the port went away, and names reset.
  add("line closed",
      {.fault = fault(Kind::Close, kToBridge, "", 1, 5), .place = "in the handshake", .exit = 3,
       .log = hardening::NoBridgeText(kPort) + gone, .flash = Flash::Earlier, .reset_named = true});
  add("line closed",
      {.fault = fault(Kind::Close, kToBridge, flash_mode_line, 1, FRAME_SIZE),
       .place = "in the erase wait", .exit = 4,
       .log = countdown_end + FormatText(FMT_ERASE_NOT_CONFIRMED, 0, 0, 0) + tail + gone,
       .flash = Flash::Blank, .left_in_flash_mode = true, .reset_named = true});
  add("line closed",
      {.fault = fault(Kind::Close, kToBridge, trailer, 2, FRAME_SIZE + 100),
       .place = "in page 2's block", .exit = 4, .log = page_2_refused + gone, .flash = Flash::Any,
       .left_in_flash_mode = true, .reset_named = true});

  // To the host. The reply to "AT+FLASH=t" is not waited for by the flashing job: its
  // erase wait and the purge after it settle the line.
  add("byte dropped to the host",
      {.fault = fault(Kind::Drop, kToHost, flash_mode_echo, 1, 3),
       .place = "in AT+FLASH=t's reply", .exit = 0, .log = complete});
  // A page read back to check the erase: a flipped or added byte shows as not blank, a
  // lost one as a short read: the run fails rather than program over what it cannot see.
  LineFault check_flipped = fault(Kind::Flip, kToHost, flash_mode_reply, 1, 100);
  add("byte flipped to the host",
      {.fault = check_flipped, .place = "in the erase check's page 0", .exit = 4,
       .log = not_erased, .flash = Flash::Blank});
  add("byte dropped to the host",
      {.fault = fault(Kind::Drop, kToHost, flash_mode_reply, 1, 100),
       .place = "in the erase check's page 0", .exit = 4,
       .log = countdown_end + FormatText(FMT_ERASE_NOT_CONFIRMED, 0, 0, 255) + tail,
       .flash = Flash::Blank});
  add("byte inserted to the host",
      {.fault = fault(Kind::Insert, kToHost, flash_mode_reply, 1, 100),
       .place = "in the erase check's page 0", .exit = 4, .log = not_erased,
       .flash = Flash::Blank});
  // Page 2's acknowledgement spoiled: the page is refused, whatever the bridge did.
  for (const Kind kind : {Kind::Drop, Kind::Flip, Kind::Insert}) {
    const char* name = kind == Kind::Drop   ? "byte dropped to the host"
                       : kind == Kind::Flip ? "byte flipped to the host"
                                            : "byte inserted to the host";
    add(name, {.fault = fault(kind, kToHost, "pass", 2, 1), .place = "in page 2's \"pass\"",
               .exit = 4, .log = page_2_refused, .flash = Flash::Any});
  }
  // A read frame of the check after the last page (the second after the last page block)
  // turned into a program frame: the bridge takes the next 260 bytes as a page block. The
  // fill is that block, and programs no bit: the check leaves the flash as it found it.
  LineFault read_to_program = fault(Kind::Flip, kToBridge, trailer, kPages, FRAME_SIZE + 1);
  read_to_program.flip_mask = 0x10;  // 31 -> 21: opcode 03 becomes 02
  add("byte flipped to the bridge",
      {.fault = read_to_program, .place = "in --verify's read of page 1", .exit = 3,
       .log = FormatText(FMT_SHORT_READ, 0, 1, 0), .log_holds = true},
      {"--verify"});
  // The read-back of --verify, after the last page's "pass": a lost byte is a short read,
  // an added one shifts every page after it, which the check does not take for the
  // flash's contents.
  add("byte dropped to the host",
      {.fault = fault(Kind::Drop, kToHost, "pass", kPages, 300),
       .place = "in --verify's page 1", .exit = 3,
       .log = FormatText(FMT_SHORT_READ, 0, 1, 255), .log_holds = true},
      {"--verify"});
  const std::string surplus(FMT_READ_SURPLUS, std::string_view(FMT_READ_SURPLUS).find("%d"));
  add("byte inserted to the host",
      {.fault = fault(Kind::Insert, kToHost, "pass", kPages, 300),
       .place = "in --verify's page 1", .exit = 3, .log = surplus, .log_holds = true},
      {"--verify"});
  // The answer to the "AT" after the closing frame spoiled: a second "AT" is answered.
  LineFault ok_flipped = fault(Kind::Flip, kToHost, "pass", kPages, 7);
  add("byte flipped to the host",
      {.fault = ok_flipped, .place = "in the last AT's OK", .exit = 0, .log = complete});
  return cells;
}

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  const std::string tail = std::string(TXT_FLASH_ERROR_POWER) + TXT_FLASH_ERROR_HELP;
  const std::string no_answer = FormatText(FMT_NO_ANSWER_AFTER_CLOSING, kPort);
  for (const std::string phase : {"handshake", "setup", "flash"}) {
    // A silent or garbling bridge in the handshake is not found; later, the first page
    // read that checks the erase does not come, or not blank, and no "AT" is answered
    // after the closing frame.
    const bool handshake = phase == "handshake";
    Cell silent = Make("silent", phase, {"--silent=" + phase},
                       handshake ? End::NoBridge : End::NotErased);
    if (!handshake) silent.log_after = FormatText(FMT_ERASE_NOT_CONFIRMED, 0, 0, 0) + tail + no_answer;
    cells.push_back(silent);
    Cell garbage = Make("garbage", phase, {"--garbage=" + phase},
                        handshake ? End::NoBridge : End::NotErased);
    if (!handshake) garbage.log_after = FormatText(FMT_NOT_ERASED, 0, 0) + tail + no_answer;
    cells.push_back(garbage);
    // An answer without the echo is an answer: echo is turned back on.
    cells.push_back(Make("no echo", phase, {"--no-echo=" + phase}, End::Complete));
  }
  // What real boards and firmware do: a reset as the port opens (its boot messages and
  // "ready", the first lines lost), a firmware busy with the set-up, one that refuses
  // flash mode, a receive FIFO that loses what is sent while a page is programmed, a
  // USB adapter's latency timer.
  cells.push_back(Make("boot noise", "handshake", {"--boot-noise"}, End::Complete));
  cells.push_back(Make("boot noise 700 ms", "handshake", {"--boot-noise=700"}, End::Complete));
  cells.push_back(Make("busy 2", "setup", {"--busy", "2"}, End::Complete));
  cells.push_back(Make("flash mode refused", "setup", {"--flash-refused"}, End::FlashModeRefused));
  cells.push_back(
      Make("rx fifo 128", "page loop", {"--baud-timing", "--rx-fifo", "128"}, End::Complete));
  cells.push_back(Make("latency timer 16 ms", "whole run", {"--latency-timer", "16"}, End::Complete));
  cells.push_back(Make("refuse 0:4", "page loop", {"--refuse", "0:4"}, End::Refused, 4, false));
  cells.push_back(Make("split ack", "page loop", {"--split-ack"}, End::Complete));
  // "pass" + CR LF: the CR LF opens the next acknowledgement, so page 1 fails although
  // the bridge programmed it.
  cells.push_back(Make("pass+CRLF", "page loop", {"--ack-crlf"}, End::Refused, 1, true));
  // A bridge that hangs up is a line that went away: said so at once when the job sees it
  // before the erase frame, else after the texts of the page that failed with it.
  const std::string gone = FormatText(FMT_PORT_GONE, kPort);
  Cell hangup = Make("hang-up", "flash mode entry", {"--hangup-after", "0"}, End::GoneAtEntry, 0,
                     false, true);
  cells.push_back(hangup);
  // Three pages after the pages read back to check the erase.
  hangup = Make("hang-up", "page loop", {"--hangup-after", std::to_string(3 + 1 + FLASH_SECTORS)},
                End::Refused, 3, false, true);
  hangup.log_after = gone;
  cells.push_back(hangup);
  // The erase outlasts the host's wait: the first page read that checks it is answered
  // once it is done, within the read's patience.
  cells.push_back(Make("slow erase", "countdown", {"--slow-erase"}, End::Complete));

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

  for (Cell& cell : LineCells()) cells.push_back(std::move(cell));
  return cells;
}

// The longest a cell may take, from the fixed waits of the phases it goes through.
int BoundMs(const Cell& cell) {
  int ms = kHandshakeMs;
  const bool verify = std::find(cell.cli_options.begin(), cell.cli_options.end(), "--verify") !=
                      cell.cli_options.end();
  switch (cell.end) {
    case End::NoBridge:
      break;
    case End::FlashModeRefused:
      ms += kSetupMs;
      break;
    case End::GoneAtEntry:  // at the latest in the check of the erase
      ms += kSetupMs + kEraseMs + kEraseCheckMs + kShortPageMs + kClosingMs;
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
      ms += kSetupMs + kEraseMs + kEraseCheckMs + cell.pages * kPageMs + kClosingMs;
      break;
    case End::AbortInVerify:  // and the check's pages, in the same session
      ms += kSetupMs + kEraseMs + kEraseCheckMs + cell.pages * kPageMs + cell.pages * kPageMs +
            kClosingMs;
      break;
    case End::Refused:
      ms += kSetupMs + kEraseMs + kEraseCheckMs + cell.stop_page * kPageMs + kRefusedAckMs +
            kClosingMs;
      break;
    case End::NotErased:
      ms += kSetupMs + kEraseMs + kEraseCheckMs + kShortPageMs + kClosingMs;
      break;
    case End::LineFault:
      // A whole run, with one page's acknowledgement or read given up on, and the check
      // of --verify after it.
      ms += kSetupMs + kEraseMs + kEraseCheckMs + kShortPageMs + cell.pages * kPageMs +
            kClosingMs;
      if (verify) ms += kHandshakeMs + kShortPageMs + cell.pages * kPageMs + kClosingMs;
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
  // Line cells: the fault came to pass; the bridge answered AT after the run on its own
  // line; and, when it did not, what a reset on that line gave.
  bool fault_done = false;
  bool answers_after = false;
  int reset_status = -1;
  bool answers_after_reset = false;
};

// Whether the bridge on `port` answers AT: out of flash mode. Asked twice, since a line
// of bytes the bridge took in AT mode makes the first answer an error.
bool BridgeAnswers(const std::string& port) {
  for (int i = 0; i < 2; ++i)
    if (ProbeBridgePort(port).state == ProbeState::BridgeAnswers) return true;
  return false;
}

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
  std::unique_ptr<tovrak_test::LineProxy> proxy;
  if (cell.line) {
    proxy = tovrak_test::LineProxy::Start(sim->PortPath(), cell.line->fault);
    if (!proxy) {
      outcome.setup_error = "the line proxy did not start";
      return outcome;
    }
    outcome.port = proxy->PortPath();
  }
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

  if (proxy) {
    // The line's end: what the bridge says on its own line, and after a reset there
    // (the adapter plugged in again).
    proxy->Stop();
    outcome.fault_done = proxy->FaultDone();
    outcome.answers_after = BridgeAnswers(sim->PortPath());
    if (!outcome.answers_after) {
      outcome.reset_status =
          tovrak_test::RunProgram(tovrak_test::CliBinary(), {"reset", "--port", sim->PortPath()})
              .exit_status;
      outcome.answers_after_reset = BridgeAnswers(sim->PortPath());
    }
  } else if (!cell.bridge_hangs_up) {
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
    case End::FlashModeRefused:
    case End::GoneAtEntry:
      return 3;
    case End::Complete:
      return 0;
    case End::Refused:
    case End::NotErased:
      return 4;
    case End::LineFault:
      return -1;  // the cell's own
    case End::ImageRefused:
    case End::ImageChanged:
      return 2;
    default:
      return 5;
  }
}

// What a run sends in AT mode (the check of --verify asks for the soft AP instead of
// setting it), as the transcript shows it.
const char* const kRunLines[] = {"AT AT", "AT ATE1", "AT AT+CWSAP?", "AT AT+CWSAP=\"Tovrak\",\"\",1,0,1,0",
                                 "AT AT+CIPAP=\"192.168.4.1\",\"192.168.4.1\",\"255.255.255.0\"",
                                 "AT AT+FLASH=t"};

// The first transcript line that no run sends: a stray byte in flash mode, or an AT
// line of something else (a text meant for the terminal, say). "" when there is none.
// The fill before a closing frame is a run's: its 0xFF bytes are strays in flash mode,
// and in AT mode a line with the closing frame and "AT" after them.
std::string ForeignLine(const std::vector<std::string>& transcript) {
  for (const std::string& line : transcript) {
    if (line == "STRAY FF" || (line.starts_with("AT \\xFF") && line.ends_with("AT"))) continue;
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
  // A fault of the line puts bytes at the bridge that no run sends.
  if (const std::string foreign = ForeignLine(own); !foreign.empty() && !cell.line)
    return "on the line: " + foreign;
  // Without descriptors there is nothing to see; the run's own texts are checked where
  // they can be seen, in the other cells.
  if (cell.standard_closed) return out.empty() && o.run.err.empty() ? "" : "[" + out + "]";
  if (cell.standard == tovrak_test::Standard::Terminal)
    return out.empty() && o.run.err.empty() ? "" : "[" + out + "] [" + o.run.err + "]";
  // stderr, no terminal either, has the progress lines and, of the command line's own,
  // only its last line: the state the run left the kit in.
  if (cell.standard == tovrak_test::Standard::ReaderGone) {
    const std::string& err = o.run.err;
    const std::size_t last_line = err.size() < 2 ? 0 : err.rfind('\n', err.size() - 2) + 1;
    const bool state_alone = !err.empty() && err.back() == '\n' &&
                             err.find("tovraktool-cli:") == last_line;
    return out.empty() && state_alone ? "" : "[" + out + "] [" + err + "]";
  }
  std::string expected;
  switch (cell.end) {
    case End::NoBridge:
      expected = hardening::NoBridgeText(o.port);
      break;
    case End::FlashModeRefused:
      expected = std::string(TXT_BEGIN) + FormatText(FMT_FLASH_MODE_REFUSED, o.port.c_str(), TXT_ANSWER_ERROR) +
                 TXT_HELP_NO_BRIDGE;
      break;
    case End::GoneAtEntry:
      expected = out.find("erasing flash") != std::string::npos
                     ? FormatText(FMT_ERASE_COUNTDOWN, 1) + FormatText(FMT_ERASE_NOT_CONFIRMED, 0, 0, 0) +
                           TXT_FLASH_ERROR_POWER + TXT_FLASH_ERROR_HELP +
                           FormatText(FMT_PORT_GONE, o.port.c_str())
                     : std::string(TXT_BEGIN) + FormatText(FMT_PORT_GONE, o.port.c_str());
      break;
    case End::Complete:
      expected = hardening::CompleteText();
      break;
    case End::Refused:
      expected = (cell.stop_page == 0 ? FormatText(FMT_ERASE_COUNTDOWN, 1)
                                      : hardening::ProgressText(cell.stop_page - 1, cell.pages)) +
                 hardening::RefusalText(0, cell.stop_page) + WithPort(cell.log_after, o.port);
      break;
    case End::NotErased:
      expected = FormatText(FMT_ERASE_COUNTDOWN, 1) + WithPort(cell.log_after, o.port);
      break;
    case End::LineFault:
      if (cell.line->log_holds)
        return out.find(cell.line->log) != std::string::npos ? "" : "[" + out + "]";
      expected = WithPort(cell.line->log, o.port);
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

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  return int(std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); }));
}

// A line cell: its exit status and text; no success unless the flash holds the image;
// the bridge out of flash mode after the run, or, where the line went away with it in
// flash mode, reset named and bringing it back.
Verdict JudgeLine(const Cell& cell, const Outcome& o) {
  const LineCell& line = *cell.line;
  Verdict v;
  if (o.run.exit_status != line.exit)
    v.exit = std::to_string(o.run.exit_status) + " (want " + std::to_string(line.exit) + ")";
  v.log = CheckLog(cell, o);
  if (o.run.elapsed.count() > BoundMs(cell))
    v.time = std::to_string(o.run.elapsed.count()) + " ms > " + std::to_string(BoundMs(cell));

  const bool named = o.run.err.find("tovraktool-cli reset --port " + o.port) != std::string::npos;
  if (!o.fault_done) v.port = "the fault never came; ";
  if (named != line.reset_named) v.port += named ? "reset named; " : "reset not named; ";
  if (line.left_in_flash_mode) {
    if (o.answers_after) v.port += "the bridge answers without reset; ";
    else if (o.reset_status != 0 || !o.answers_after_reset)
      v.port += "reset gave " + std::to_string(o.reset_status) + "; ";
  } else if (!o.answers_after) {
    v.port += "the bridge is left in flash mode; ";
  }

  if (line.closing_frames >= 0 && Count(o.transcript, "FRAME 99 ") != line.closing_frames)
    v.closing = std::to_string(Count(o.transcript, "FRAME 99 ")) + " closing frames; ";
  if (line.only_fill_strays) {
    for (const std::string& entry : o.transcript)
      if (entry.starts_with("STRAY") && entry != "STRAY FF") {
        v.closing += entry;
        break;
      }
  }
  if (!o.image_unchanged) v.image = "changed";

  const Bytes image_flash = hardening::FlashWith(o.image, cell.pages);
  if (o.run.exit_status == 0 && o.flash != image_flash) v.flash = "success without the image; ";
  switch (line.flash) {
    case LineCell::Flash::Image:
      if (o.flash != image_flash) v.flash += "does not hold the image";
      break;
    case LineCell::Flash::Earlier:
      if (o.flash != hardening::EarlierFlash()) v.flash += "changed";
      break;
    case LineCell::Flash::Blank:
      if (o.flash != Bytes(FLASH_BYTES, BLANK_BYTE)) v.flash += "not blank";
      break;
    case LineCell::Flash::Any:
      break;
  }
  return v;
}

Verdict Judge(const Cell& cell, const Outcome& o) {
  if (cell.line) return JudgeLine(cell, o);
  Verdict v;
  // The job's own text tells which way it saw the hang-up (the bridge may have gone
  // before the erase frame reached it either way).
  const bool gone_late =
      cell.end == End::GoneAtEntry && o.run.out.find("erasing flash") != std::string::npos;
  const int want_exit = gone_late ? 4 : ExpectedExit(cell.end);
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
  } else if (cell.end == End::NoBridge || cell.end == End::FlashModeRefused) {
    if ((flash_mode && cell.end == End::NoBridge) || Has(o.transcript, "FRAME "))
      v.closing = "frames sent";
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
  const bool erase_expected = cell.end != End::NoBridge && cell.end != End::FlashModeRefused &&
                              !(cell.end == End::GoneAtEntry && !erased) &&
                              cell.end != End::AbortBeforeErase &&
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
       Mark(v.port, c.line ? (c.line->left_in_flash_mode ? "reset named, then answers"
                                                          : "bridge answers")
                    : c.bridge_hangs_up ? "bridge gone"
                                        : "reopened"),
       Mark(v.closing, c.line                       ? "as the line let it"
                       : c.end == End::NoBridge       ? "none (no flash mode)"
                       : c.end == End::FlashModeRefused ? "none (flash mode refused)"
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
