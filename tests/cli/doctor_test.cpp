// `tovraktool-cli doctor` against tovrak-bridge-sim processes: each check of the chain,
// its line and the exit status, the desktop's facts from a tree the test lays out
// (--desktop-root), and the JSON lines read back. The command line is the one whose
// serial devices the test names (listed_adapters.cpp), so that nothing depends on what
// this machine has plugged in or installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge-sim/sim_core.h"
#include "engine/doctor.h"
#include "engine/platform.h"
#include "engine/serial_link.h"
#include "tests/cli/workshop_support.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using tovrak_test::SimProcess;
using tovrak_test::TempDir;

// Advice given when the bridge stays silent or sends a short page. The text output puts it behind
// "; to do: ", while the JSON line carries it alone in "fix", so both forms are compared against
// this one constant.
constexpr char kPowerCycle[] =
    "power the kit down and up, check that its cable carries data and that this is the bridge's port";
// The closing statement about the flash, printed last on stderr behind the program's name.
// BridgeCase takes it as its default state; cases that leave the bridge in doubt add a clause
// before or after it.
constexpr char kNotTouched[] = "the flash was not touched";

// Splits at '\n' and keeps blank lines in the middle, but a newline at the very end adds no empty
// line: "a\n\nb\n" gives "a", "", "b". So back() is the last line printed, which the verdict
// checks rely on. Empty text gives an empty vector.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // Without a further newline `end` is npos, and npos - start is still at least the length of
    // the rest, so substr takes everything to the end of the text.
    lines.push_back(text.substr(start, end - start));
    // This has to come before `start` moves on: npos + 1 wraps to 0, and the loop would split the
    // text again from its beginning without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = LinesOf(text);
  // back() on an empty vector is undefined, so a program that printed nothing gives "" and the
  // comparison fails with a readable message.
  return lines.empty() ? std::string() : lines.back();
}

// `{key}` in `text` replaced by each value.
std::string Filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // The pairs are applied in turn, so "{a}:{b}" with a=/dev/pts/3 and b=/dev/pts/4 becomes
  // "/dev/pts/3:/dev/pts/4". A key without a pair stays in the text with its braces.
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    // Each search starts at the front again, so every occurrence is replaced. A value must
    // therefore not contain its own mark: the loop would find it again and never end.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  }
  return text;
}

// The tree the desktop's facts are read from: empty unless a test lays some out.
class DesktopTree {
 public:
  const fs::path& Root() const { return m_dir.Path(); }
  // Writes `text` byte for byte at a path relative to the tree's root. The folders above it are
  // made first, so a test names just the file; `relative` must not begin with a slash, or it would
  // replace the root instead of extending it.
  void File(const std::string& relative, const std::string& text) const {
    fs::create_directories((m_dir / relative).parent_path());
    tovrak_test::WriteFileBytes(m_dir / relative, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  // The target is stored as given and need not exist: the driver links lead to nothing inside the
  // tree, and what the tests expect back is the name at their end. Making a link where something
  // already stands throws.
  void Link(const std::string& relative, const std::string& target) const {
    fs::create_directories((m_dir / relative).parent_path());
    fs::create_symlink(target, m_dir / relative);
  }
  // Folders that already exist are no error, so calls may overlap, as the nested ones in Ch340 do.
  void Folder(const std::string& relative) const { fs::create_directories(m_dir / relative); }
  // A process of this name with this id, as /proc shows it.
  void Process(long pid, const std::string& name) const {
    File("proc/" + std::to_string(pid) + "/comm", name + "\n");
  }
  // A CH340 on USB port 1-2; its interface holds ttyUSB0 when `with_tty`, and is taken by
  // `driver` when one is given.
  void Ch340(bool with_tty, const std::string& driver = "") const {
    // sysfs ends its id files with a newline, so these do too. The probes have to strip it: the
    // tests expect "1a86" and "7523" back, bare.
    File("sys/bus/usb/devices/1-2/idVendor", "1a86\n");
    File("sys/bus/usb/devices/1-2/idProduct", "7523\n");
    // The interface is laid out even when it holds no tty. This is the state the brltty check
    // looks for: an adapter that is plugged in but has no serial port.
    Folder("sys/bus/usb/devices/1-2/1-2:1.0");
    if (with_tty) Folder("sys/bus/usb/devices/1-2/1-2:1.0/ttyUSB0");
    // The last component of the link names the driver, so "usbfs" comes back in the report as
    // "(taken by usbfs)". Without a link the report names no driver.
    if (!driver.empty()) Link("sys/bus/usb/devices/1-2/1-2:1.0/driver", "../../../../bus/usb/drivers/" + driver);
  }

 private:
  TempDir m_dir;
};

// The name sysfs gives the tty behind `device` (a pty: its number).
std::string TtyName(const std::string& device) { return fs::canonical(device).filename().string(); }

// Fixture for runs of the whole program. googletest makes a new object for each test, so a test
// begins with an empty tree and folder of its own; several runs within one test share both, and
// whatever was laid out for the first is still there for the next.
class Doctor : public ::testing::Test {
 protected:
  // The variable lives in the environment of the test process and is inherited by the programs it
  // starts, so the list of one test would otherwise reach the next.
  void TearDown() override { ::unsetenv("TOVRAK_TEST_USB_ADAPTERS"); }

  // `doctor` with `args` through the command line whose USB serial adapters are `listed`
  // (listed_adapters.cpp), the desktop read from m_tree.
  tovrak_test::RunResult Run(std::vector<std::string> args, const std::string& listed = "") {
    ::setenv("TOVRAK_TEST_USB_ADAPTERS", listed.c_str(), 1);
    // The test's own arguments follow the subcommand and the tree. The tree is named even when it
    // is empty: an empty one means nothing installed and nothing running, whereas without the
    // option the facts would not come from the test.
    args.insert(args.begin(), {"doctor", "--desktop-root", m_tree.Root().string()});
    return tovrak_test::RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, args);
  }

  // Starts a simulated bridge in m_dir. The optional is empty if it did not start, so tests assert
  // it before asking for the port. A test that needs a second bridge gives that one its own
  // TempDir.
  std::optional<SimProcess> Sim(const std::vector<std::string>& flags = {}) {
    return SimProcess::Start(m_dir.Path(), flags);
  }

  // Also holds the paths tests make up, such as a link to a port, a regular file or a name that is
  // never created.
  TempDir m_dir;
  DesktopTree m_tree;
};

// Whether `line` stands among `lines`; a line given with "*" at its end: one that begins so.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  // The star form serves reports whose end depends on timing: "the port went away as *" accepts
  // whichever step was under way. The star itself is cut off before comparing, so an expected line
  // cannot end in a literal one.
  const bool prefix = line.ends_with("*");
  const std::string start = prefix ? line.substr(0, line.size() - 1) : line;
  for (const std::string& shown : lines)
    if (prefix ? shown.starts_with(start) : shown == start) return true;
  return false;
}

// Compares whole lines and knows no star form. It is for checks where the number matters, such as
// a frame that has to be sent exactly twice.
std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return std::size_t(std::count(lines.begin(), lines.end(), line));
}

// ---- The bridge's side of the chain ---------------------------------------------------

struct BridgeCase {
  // Doubles as the googletest name of the case, so it has to be unique in its table and made of
  // letters and digits, without spaces.
  const char* what;
  std::vector<std::string> sim_flags;
  std::vector<std::string> args;  // after the port
  // The exit status: 0 when every check passed, 3 when the chain breaks at the bridge. Problems of
  // the computer give 2 and are tested further down.
  int status;
  std::vector<std::string> lines;  // each stands on stdout, with {port} filled in
  // The last line of stderr without the program's name in front. {port} is filled in here as well,
  // since some states tell how to reset that very port.
  std::string state = kNotTouched;
  // Before the doctor: what the bridge was left in.
  std::function<void(const std::string& port)> before = {};
  // What the bridge heard and holds afterwards.
  std::function<void(const SimProcess&)> after = {};
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// BridgeCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.what; }

// A run that died in flash mode: "AT+FLASH=t" sent, the port closed without the closing frame.
void LeaveInFlashMode(const std::string& port) {
  // The ASSERTs below end just this function when they fail, not the test that called it, which
  // then goes on to run the doctor. They are also the reason it returns void.
  const HANDLE handle = OpenBridgePort(port);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const BridgeLink link{.port = handle};
  // 12 is the length of the command: the ten characters of "AT+FLASH=t" and the two of "\r\n".
  // Text and number have to change together. Without the "OK" the bridge would not be in flash
  // mode and the case would test nothing.
  ASSERT_NE(AtExchange(link, "AT+FLASH=t\r\n", 12).find("OK"), std::string::npos);
  platform::ClosePort(handle);
}

// The simulator notes a command as "AT " and the command itself, hence the doubled AT. Without
// --read-page the doctor must not enter flash mode at all, and this looks at what the bridge heard
// instead of trusting the report.
void NeverInFlashMode(const SimProcess& sim) {
  for (const std::string& line : sim.Transcript()) EXPECT_NE(line, "AT AT+FLASH=t");
}

// googletest calls this while it registers the tests, before any simulator runs. No port is known
// by then, which is why the expected texts carry {port} and are filled in by the test body.
std::vector<BridgeCase> BridgeCases() {
  // The count the report gives for the output ahead of the echo: the noise bytes plus the ready
  // line. Taken from the simulator's constants, it follows when they change; strlen leaves out the
  // terminating zero.
  const std::string noise = std::to_string(tovrak_sim::kBootNoiseBytes + std::strlen(tovrak_sim::kReadyLine));
  const std::string power = std::string("; to do: ") + kPowerCycle;
  // The first case spells out all ten lines of a run; the others name the lines that matter for
  // their fault. Fields are given by position, so a case with an `after` must also write out its
  // state and `before`; a `{}` there leaves the function empty and the test skips it.
  return {
      {"Answers", {}, {}, 0,
       {"info adapters: {port} is not among the serial devices the system lists (no such "
        "device, or a virtual one such as a pseudo-terminal); adapters of bridge boards: none",
        "ok   brltty: not installed", "ok   port on {port}: opens",
        "ok   ModemManager on {port}: not running",
        "info latency timer on {port}: none shown (a pseudo-terminal, or an adapter that shows none)",
        "ok   bridge on {port}: answers AT with its echo",
        "ok   flash mode on {port}: not in it: it answered AT at once",
        // The simulated bridge answers ERROR: shown as it came.
        "info firmware on {port}: AT+GMR answered: ERROR",
        "skip page read on {port}: not asked for: flash mode is entered only to read a page",
        "Verdict: every check passed: the bridge answers on {port}"},
       kNotTouched, {}, NeverInFlashMode},
      {"NoEcho", {"--no-echo"}, {}, 0,
       {"ok   bridge on {port}: answers AT without its echo (echo was off, as a modem prober's "
        "ATE0 leaves it); ATE1 sent"},
       kNotTouched, {},
       [](const SimProcess& sim) {
         const auto lines = sim.Transcript();
         // Exactly once: the echo has to be switched back on, and a second ATE1 would mean that
         // the doctor did not take the first answer for what it was.
         EXPECT_EQ(Count(lines, "AT ATE1"), 1u);
       }},
      {"BootNoise", {"--boot-noise"}, {}, 0,
       {"ok   bridge on {port}: answers AT with its echo, after " + noise +
        " bytes of other output (the boot messages and \"ready\" of a board that resets as its "
        "port opens)"}},
      {"LeftInFlashMode", {}, {}, 0,
       {"ok   bridge on {port}: answers AT with its echo, once taken out of flash mode",
        "ok   flash mode on {port}: it was in flash mode (an interrupted run leaves it there): taken out",
        "Verdict: every check passed: the bridge answers on {port}"},
       kNotTouched, LeaveInFlashMode,
       [](const SimProcess& sim) {
         const auto lines = sim.Transcript();
         // The closing frame here is 99 0 0 0, while the cases that read a page expect 99 0 1 0.
         // The two are not interchangeable in these checks.
         EXPECT_TRUE(HasLine(lines, "FRAME 99 0 0 0")) << "the closing frame of a reset";
       }},
      {"Silent", {"--silent"}, {}, 3,
       {"FAIL bridge on {port}: no answer to AT (the line stayed silent)" + power,
        "FAIL flash mode on {port}: it does not answer after the closing sequence either: it "
        "was not left in flash mode" + power,
        "skip firmware on {port}: not reached: the bridge does not answer",
        "skip page read on {port}: not reached: the bridge does not answer",
        "Verdict: the chain breaks at the bridge (bridge on {port})"}},
      {"ReadPage", {}, {"--read-page"}, 0,
       {"ok   page read on {port}: flash mode entered, page 0 of sector 0 read twice (the same "
        "256 bytes, blank), flash mode left and AT answered again; nothing was written",
        "Verdict: every check passed: the bridge answers on {port}"},
       kNotTouched, {},
       [](const SimProcess& sim) {
         const auto lines = sim.Transcript();
         // Two equal frames, because the report claims the page was read twice with the same
         // bytes. One read would make that claim empty.
         EXPECT_EQ(Count(lines, "FRAME 03 0 0 0"), 2u);
         EXPECT_TRUE(HasLine(lines, "FRAME 99 0 1 0"));
         for (const std::string& line : lines) {
           // The report says that nothing was written, so no frame beginning with 02 or C7 may be
           // among those heard. The comparison of the flash below could not show this alone:
           // writing 0xFF to a blank flash leaves it as it was.
           EXPECT_FALSE(line.starts_with("FRAME 02") || line.starts_with("FRAME C7")) << line;
         }
         // Compares the whole flash, not just the page that was read.
         EXPECT_EQ(sim.Flash(), std::vector<std::uint8_t>(tovrak_sim::kFlashBytes, 0xFF));
       }},
      {"FlashModeRefused", {"--flash-refused"}, {"--read-page"}, 3,
       {"FAIL page read on {port}: the bridge refused flash mode: it answered ERROR to "
        "AT+FLASH=t; to do: power the kit down and up; if it refuses again, its firmware has no "
        "flash mode (see its version above)",
        "Verdict: the chain breaks at the bridge (page read on {port})"},
       std::string("the bridge refused flash mode; ") + kNotTouched},
      {"ShortRead", {"--short-read", "100"}, {"--read-page"}, 3,
       {"FAIL page read on {port}: page 0 of sector 0 came back with 100 of 256 bytes" + power},
       kNotTouched, {},
       [](const SimProcess& sim) {
         // Taken out of flash mode all the same: the fill, the closing frame, "AT" answered.
         const auto lines = sim.Transcript();
         EXPECT_TRUE(HasLine(lines, "FRAME 99 0 1 0"));
         // "AT" has to be the last thing heard: the closing frame alone does not show that the
         // bridge is back, its answer to AT does.
         EXPECT_EQ(lines.back(), "AT AT");
       }},
      // Silent once in flash mode: no page, and no answer after the closing frame.
      {"SilentInFlashMode", {"--silent=flash"}, {"--read-page"}, 3,
       {"FAIL page read on {port}: page 0 of sector 0 came back with 0 of 256 bytes; the bridge "
        "does not answer after the closing frame: it may still be in flash mode" + power},
       std::string(kNotTouched) + "; the bridge may still be in flash mode: tovraktool-cli reset "
                                  "--port {port} takes it out (or power the kit down and up)"},
      {"HangsUpEnteringFlashMode", {"--hangup-after", "0"}, {"--read-page"}, 3,
       // As flash mode was entered or as the page was read: the simulated bridge hangs up at once.
       {"FAIL page read on {port}: the port went away as *"},
       std::string(kNotTouched) + "; once the port is back, tovraktool-cli reset --port {port} "
                                  "takes the bridge out of flash mode (or power the kit down and up)"},
  };
}

// Doctor already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class DoctorBridge : public Doctor, public ::testing::WithParamInterface<BridgeCase> {};

// Runs one row of the table: start the simulator with its flags, let `before` spoil its state, run
// the doctor, compare the output, then let `after` look at the bridge. The simulator lives to the
// end of the body, so its transcript and flash can still be read.
TEST_P(DoctorBridge, SaysWhereTheChainStandsAndExitsByIt) {
  const BridgeCase& c = GetParam();
  auto sim = Sim(c.sim_flags);
  ASSERT_TRUE(sim);
  const std::string port = sim->PortPath();
  // Calling an empty std::function throws, and most rows leave this one empty. It has to run after
  // the port exists and before the doctor opens it.
  if (c.before) c.before(port);
  std::vector<std::string> args = {"--port", port};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto run = Run(args);

  EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
  const std::vector<std::string> lines = LinesOf(run.out);
  // Checks that each line is present, not where it stands. The order of the checks is pinned down
  // by the JSON test below.
  for (const std::string& line : c.lines)
    EXPECT_TRUE(HasLine(lines, Filled(line, {{"port", port}}))) << Filled(line, {{"port", port}}) << "\n" << run.out;
  // One line per check and the verdict last, whichever way the chain went.
  ASSERT_EQ(lines.size(), 10u) << run.out;
  // Ten lines are nine checks and the verdict; a check that is not reached still prints its "skip"
  // line. The count is asserted first because back() needs at least one line.
  EXPECT_TRUE(lines.back().starts_with("Verdict: ")) << run.out;
  // The state goes to stderr, apart from the report on stdout, and has to be the last thing
  // written there.
  EXPECT_EQ(LastLine(run.err), "tovraktool-cli: " + Filled(c.state, {{"port", port}})) << run.err;
  if (c.after) c.after(*sim);
}

INSTANTIATE_TEST_SUITE_P(Faults, DoctorBridge, ::testing::ValuesIn(BridgeCases()),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- This computer's side: the port, the adapters, the desktop --------------------------

TEST_F(Doctor, APortThatDoesNotOpenIsAProblemOfThisComputer) {
  auto sim = Sim();
  ASSERT_TRUE(sim);
  // Keeps the simulator's port open for the whole loop. The process that does so is a sleep, and
  // the first case expects the report to give that name and its pid.
  auto holder = tovrak_test::HoldDeviceOpen(sim->PortPath());
  ASSERT_TRUE(holder);
  // Never created, so opening it fails with "No such file or directory". The regular file below
  // does exist and gets one step further: it opens, and fails when it is treated as a terminal.
  const std::string missing = (m_dir / "ttyGONE").string();
  const std::string regular_file = (m_dir / "notes.txt").string();
  tovrak_test::WriteFileBytes(regular_file, {'x'});
  // `listed` is the list of serial devices the run sees. The two cases with the missing port
  // differ in nothing else: one listed port is offered as a choice, an empty list gives "no serial
  // port is present".
  const struct {
    const char* what;
    std::string port;
    std::string listed;
    std::string line;
  } cases[] = {
      {"held", sim->PortPath(), "",
       "FAIL port on {port}: held by another program: sleep (pid " + std::to_string(holder->Pid()) +
           "); to do: close that program (a serial monitor, a terminal program, another flashing "
           "tool), then check again"},
      // The ports present are the ones the system lists.
      {"missing", missing, "/dev/ttyUSB7",
       "FAIL port on {port}: No such file or directory; the serial ports present: /dev/ttyUSB7; "
       "to do: name one of the ports present, or plug the bridge board in with a cable that "
       "carries data"},
      // A file is no serial port.
      {"no serial port", regular_file, "",
       "FAIL port on {port}: Inappropriate ioctl for device; to do: check that this names the "
       "bridge's serial port"},
      {"missing, none present", missing, "",
       "FAIL port on {port}: No such file or directory; no serial port is present; to do: name "
       "one of the ports present, or plug the bridge board in with a cable that carries data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = Run({"--port", c.port}, c.listed);
    // 2 in every case: a port that does not open is a problem of this computer, whatever the state
    // of the bridge behind it.
    EXPECT_EQ(run.exit_status, 2) << run.out;
    const std::vector<std::string> lines = LinesOf(run.out);
    EXPECT_TRUE(HasLine(lines, Filled(c.line, {{"port", c.port}}))) << run.out;
    // Nothing further is tried on a port that did not open.
    EXPECT_TRUE(HasLine(lines, "skip bridge on " + c.port + ": not reached: the port did not open")) << run.out;
    EXPECT_EQ(lines.back(), "Verdict: the chain breaks on this computer (port on " + c.port + ")");
  }
  EXPECT_TRUE(sim->Transcript().empty());  // the held port heard nothing
}

// Root opens everything, so as root the run is made as nobody.
TEST_F(Doctor, APortWithoutTheRightNamesTheUdevRule) {
  ::chmod(m_dir.Path().c_str(), 0755);
  // An ordinary file stands in for the port. With mode 0 the open is refused before it can matter
  // that this is no terminal. Both folders are opened to other users, so that the refusal comes
  // from the file and not from the way to it.
  const std::string port = (m_dir / "ttyLOCKED").string();
  tovrak_test::WriteFileBytes(port, {});
  ::chmod(port.c_str(), 0);
  ::chmod(m_tree.Root().c_str(), 0755);
  // Started directly and not through Run, because the user has to change. The subcommand and the
  // tree therefore have to be given here by hand.
  const auto run = tovrak_test::RunWithoutRoot(
      TOVRAK_CLI_LISTED_ADAPTERS_BINARY,
      {"doctor", "--desktop-root", m_tree.Root().string(), "--port", port}, m_dir.Path());
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  const std::vector<std::string> lines = LinesOf(run.out);
  // The hint is taken from the engine, so this checks that the line carries it behind the system's
  // own message, not how it is worded.
  EXPECT_TRUE(HasLine(lines, "FAIL port on " + port + ": Permission denied; to do: " +
                                 platform::NoPermissionHint()))
      << run.out;
}

TEST_F(Doctor, WithoutAPortEveryAdapterIsWalkedAndTheBestChainGivesTheVerdict) {
  // The silent bridge is listed first and the answering one second. A verdict taken from the first
  // adapter would fail the first case: one complete chain is enough for status 0.
  auto silent = Sim({"--silent"});
  // Declared before the simulator that uses it, so it is destroyed after it.
  TempDir other_dir;
  auto bridge = SimProcess::Start(other_dir.Path());
  ASSERT_TRUE(silent && bridge);
  const std::string a = silent->PortPath(), b = bridge->PortPath();
  const std::string link = (m_dir / "ttyBRIDGE").string();
  fs::create_symlink(b, link);
  // The names the table below uses for the three ports, whose paths are known only now. They are
  // filled into the arguments, the list and the expected lines alike.
  const std::vector<std::pair<std::string, std::string>> ports = {{"a", a}, {"b", b}, {"link", link}};
  const struct {
    const char* what;
    std::vector<std::string> args;
    // Entries are separated by ':'. A bare path is listed as a CH340 (1a86:7523), "path=2341.0043"
    // gives other ids, with a dot because the colon is taken, and "path=" with nothing behind it
    // is a built-in port.
    std::string listed;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"two adapters, one bridge", {}, "{a}:{b}:/dev/ttyACM9=2341.0043", 0,
       {"ok   adapters: 2 adapters of bridge boards: {a} is a CH340 (usb 1a86:7523), {b} is a "
        "CH340 (usb 1a86:7523); not checked: /dev/ttyACM9 is usb 2341:0043, no adapter of a "
        "bridge board",
        "FAIL bridge on {a}: no answer to AT (the line stayed silent); to do: " + std::string(kPowerCycle),
        "ok   bridge on {b}: answers AT with its echo",
        "Verdict: every check passed: the bridge answers on {b}"}},
      {"auto is the same", {"--port", "auto"}, "{a}:{b}", 0,
       {"Verdict: every check passed: the bridge answers on {b}"}},
      {"the one adapter is silent", {}, "{a}", 3,
       {"ok   adapters: 1 adapter of a bridge board: {a} is a CH340 (usb 1a86:7523)",
        "Verdict: the chain breaks at the bridge (bridge on {a})"}},
      {"no adapter of a bridge board", {}, "/dev/ttyACM9=2341.0043", 2,
       {"FAIL adapters: no USB serial adapter of a bridge board is plugged in; only /dev/ttyACM9 "
        "is usb 2341:0043, no adapter of a bridge board; to do: plug the bridge board in with a "
        "cable that carries data (a charging cable has no data lines), or name its port",
        "Verdict: the chain breaks on this computer (adapters)"}},
      // A port named is described where the system lists it.
      {"a port named", {"--port", "{b}"}, "{a}:{b}", 0, {"ok   adapters: {b} is a CH340 (usb 1a86:7523)"}},
      {"a port of another kind", {"--port", "{b}"}, "{b}=2341.0043", 0,
       {"info adapters: {b} is usb 2341:0043, not an adapter bridge boards carry"}},
      {"a built-in port", {"--port", "{b}"}, "{b}=", 0, {"info adapters: {b} is a built-in serial port"}},
      // A link (as /dev/serial/by-id/ has them) names the device it leads to.
      {"a port named by a link", {"--port", "{link}"}, "{a}:{b}", 0, {"ok   adapters: {b} is a CH340 (usb 1a86:7523)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    // Arguments need filling too: the cases that name a port write it as {b} or {link}.
    for (const std::string& arg : c.args) args.push_back(Filled(arg, ports));
    const auto run = Run(args, Filled(c.listed, ports));
    EXPECT_EQ(run.exit_status, c.status) << run.out;
    const std::vector<std::string> lines = LinesOf(run.out);
    for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(lines, Filled(line, ports))) << Filled(line, ports) << "\n" << run.out;
    EXPECT_TRUE(lines.back().starts_with("Verdict: ")) << run.out;
  }
}

// One layout of the desktop and the line the doctor must draw from it. The bridge itself is
// healthy in all of them, so what differs in status and verdict comes from the tree and from
// whether the port is listed.
struct DesktopCase {
  const char* what;
  // Receives the name of the simulator's tty as well, since the udev and sysfs entries of a port
  // are filed under that name.
  std::function<void(const DesktopTree&, const std::string& tty)> lay_out;
  bool listed_as_usb;  // the port is listed as a CH340 (else the system does not list it)
  int status;
  std::string line;  // with {port}
  // The default fits the layouts that are harmless; those that end with status 2 name the check at
  // which the chain breaks.
  std::string verdict = "Verdict: every check passed: the bridge answers on {port}";
};

void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.what; }

// The package's own rule, where udev reads it.
void InstallTheRule(const DesktopTree& tree) {
  // Reads the rule the package ships, not a copy in the test. If that file lost
  // ID_MM_DEVICE_IGNORE, the cases that install it would no longer match.
  const auto rule = tovrak_test::ReadFileBytes(fs::path(TOVRAK_SOURCE_DIR) / "res" / "60-tovraktool.rules");
  tree.File("lib/udev/rules.d/60-tovraktool.rules", std::string(rule.begin(), rule.end()));
}

// udev's record of the tty: its numbers, and the properties udev gave it.
void UdevRecord(const DesktopTree& tree, const std::string& tty, const std::string& properties) {
  // The two files are tied by the device number: the tty's `dev` says 188:5, and udev files the
  // record of a character device under "c" and that number. Change one without the other and the
  // record is not found.
  tree.File("sys/class/tty/" + tty + "/dev", "188:5\n");
  tree.File("run/udev/data/c188:5", properties);
}

std::vector<DesktopCase> DesktopCases() {
  // The middle part shared by the ModemManager failures: the reason stands before it, and it ends
  // in "to do: " so that each case adds its own remedy.
  const std::string mm_does =
      ": ModemManager opens a new adapter and sends AT commands of its own, which can leave the "
      "bridge with its echo off or hold the port; to do: ";
  return {
      {"BrlttyTookTheAdapter",
       [](const DesktopTree& t, const std::string&) {
         // An empty file will do: being there is what counts as installed.
         t.File("usr/bin/brltty", "");
         t.Process(812, "brltty");
         // This adapter on USB port 1-2 is not the simulator's port, which is listed separately
         // and answers. So the bridge check passes while the brltty check fails, and the verdict
         // has to follow the failure.
         t.Ch340(false, "usbfs");
       },
       true, 2,
       "FAIL brltty: running (pid 812), and the CH340 at usb 1-2 (1a86:7523) has no serial port "
       "(taken by usbfs): brltty takes CH340 and CP210x adapters on some desktops; to do: sudo "
       "systemctl mask brltty-udev.service brltty.service, then unplug the adapter and plug it in again",
       "Verdict: the chain breaks on this computer (brltty)"},
      // Installed and not running, but its udev service is not masked: it takes the next
      // adapter plugged in.
      {"BrlttyInstalledAndOneServiceMasked",
       [](const DesktopTree& t, const std::string&) {
         t.File("usr/bin/brltty", "");
         // A link to /dev/null is how systemd masks a unit. Just one of the two services is masked
         // here, so brltty still gets the blame and the remedy still masks both.
         t.Link("etc/systemd/system/brltty.service", "/dev/null");
         t.Ch340(false);
       },
       true, 2,
       "FAIL brltty: installed, and the CH340 at usb 1-2 (1a86:7523) has no serial port: brltty "
       "takes CH340 and CP210x adapters on some desktops; to do: sudo systemctl mask "
       "brltty-udev.service brltty.service, then unplug the adapter and plug it in again",
       "Verdict: the chain breaks on this computer (brltty)"},
      {"NoDriverTookTheAdapter", [](const DesktopTree& t, const std::string&) { t.Ch340(false); }, true, 2,
       "FAIL brltty: not installed, but the CH340 at usb 1-2 (1a86:7523) has no serial port: no "
       "driver took it; to do: unplug the adapter and plug it in again, then see what the kernel "
       "said of it: sudo dmesg | tail",
       "Verdict: the chain breaks on this computer (brltty)"},
      {"BrlttyMasked",
       [](const DesktopTree& t, const std::string&) {
         t.File("usr/bin/brltty", "");
         // With both units masked brltty can no longer be what took the adapter, so the advice
         // turns to the kernel's messages. The status stays 2, as the adapter still has no serial
         // port.
         t.Link("etc/systemd/system/brltty-udev.service", "/dev/null");
         t.Link("etc/systemd/system/brltty.service", "/dev/null");
         t.Ch340(false);
       },
       true, 2,
       "FAIL brltty: installed, its services masked, but the CH340 at usb 1-2 (1a86:7523) has no "
       "serial port: no driver took it; to do: unplug the adapter and plug it in again, then see "
       "what the kernel said of it: sudo dmesg | tail",
       "Verdict: the chain breaks on this computer (brltty)"},
      {"BrlttyLeavesTheAdapter",
       [](const DesktopTree& t, const std::string&) {
         t.File("usr/bin/brltty", "");
         t.Process(812, "brltty");
         // The same running brltty as in the first case, but the adapter has its ttyUSB0. The
         // missing port makes the fault, not the program alone.
         t.Ch340(true, "ch341");
         // A hub, with no serial port and of no adapter's kind: nothing of brltty's.
         t.File("sys/bus/usb/devices/usb1/idVendor", "1d6b\n");
         t.File("sys/bus/usb/devices/usb1/idProduct", "0002\n");
       },
       true, 0, "ok   brltty: running (pid 812), but every adapter of a bridge board has its serial port"},
      {"ModemManagerWithoutTheRule", [](const DesktopTree& t, const std::string&) { t.Process(900, "ModemManager"); },
       true, 2,
       "FAIL ModemManager on {port}: running (pid 900), and the udev rule "
       "/lib/udev/rules.d/60-tovraktool.rules is not installed" + mm_does +
           "install the tovraktool package (its udev rule sets ID_MM_DEVICE_IGNORE) and plug the "
           "adapter in again, or stop ModemManager: sudo systemctl stop ModemManager",
       "Verdict: the chain breaks on this computer (ModemManager on {port})"},
      {"ModemManagerWithAnOlderRule",
       [](const DesktopTree& t, const std::string&) {
         t.Process(900, "ModemManager");
         // A rule of the right name without the property. The report has to look into the file,
         // not just for it, and names the path under /etc where it was found.
         t.File("etc/udev/rules.d/60-tovraktool.rules", "SUBSYSTEM==\"tty\", TAG+=\"uaccess\"\n");
       },
       true, 2,
       "FAIL ModemManager on {port}: running (pid 900), and the udev rule "
       "/etc/udev/rules.d/60-tovraktool.rules is an older one, without ID_MM_DEVICE_IGNORE" + mm_does +
           "install the tovraktool package (its udev rule sets ID_MM_DEVICE_IGNORE) and plug the "
           "adapter in again, or stop ModemManager: sudo systemctl stop ModemManager",
       "Verdict: the chain breaks on this computer (ModemManager on {port})"},
      {"ModemManagerAdapterPluggedInBeforeTheRule",
       [](const DesktopTree& t, const std::string& tty) {
         t.Process(900, "ModemManager");
         InstallTheRule(t);
         // The rule is in place, but the record of this tty lacks the property. udev applies rules
         // when a device appears or is triggered, so the remedy is to plug in again or trigger,
         // not to install.
         UdevRecord(t, tty, "E:ID_VENDOR_ID=1a86\n");
       },
       true, 2,
       "FAIL ModemManager on {port}: running (pid 900), and udev has not marked this adapter "
       "ID_MM_DEVICE_IGNORE (it was plugged in before the rule /lib/udev/rules.d/60-tovraktool.rules "
       "came)" + mm_does + "unplug the adapter and plug it in again, or: sudo udevadm trigger "
       "--subsystem-match=tty",
       "Verdict: the chain breaks on this computer (ModemManager on {port})"},
      // The package's rule, as udev applied it.
      {"ModemManagerToldToIgnoreTheAdapter",
       [](const DesktopTree& t, const std::string& tty) {
         t.Process(900, "ModemManager");
         InstallTheRule(t);
         // The same layout with ID_MM_DEVICE_IGNORE=1 in the record: this one line turns the
         // failure into a pass.
         UdevRecord(t, tty, "E:ID_VENDOR_ID=1a86\nE:ID_MM_DEVICE_IGNORE=1\nG:uaccess\n");
       },
       true, 0,
       "ok   ModemManager on {port}: running (pid 900), told to leave this adapter alone "
       "(ID_MM_DEVICE_IGNORE)"},
      {"ModemManagerAndAPortThatIsNoUsbAdapter",
       [](const DesktopTree& t, const std::string&) { t.Process(900, "ModemManager"); }, false, 0,
       "ok   ModemManager on {port}: running (pid 900); this port is no USB serial adapter, which "
       "it leaves alone"},
      {"ModemManagerInstalledNotRunning",
       [](const DesktopTree& t, const std::string&) {
         t.File("usr/sbin/ModemManager", "");
         // The process name has to match as a whole; one that merely begins with ModemManager is
         // another program.
         t.Process(901, "ModemManagerX");
         // No process ids: not processes of it.
         t.File("proc/self/comm", "ModemManager\n");
         // "12ab" begins with digits, so a reader that stops at the first letter would take it for
         // process 12. The entire folder name has to be a number.
         t.File("proc/12ab/comm", "ModemManager\n");
       },
       true, 0, "ok   ModemManager on {port}: not running"},
      // The adapter's driver, as sysfs names it.
      {"TheAdaptersDriver",
       [](const DesktopTree& t, const std::string& tty) {
         // Just the end of the link is shown, behind the ids. In the other tables no such link
         // exists and the same line reads "(usb 1a86:7523)" without a driver.
         t.Link("sys/class/tty/" + tty + "/device/driver", "../../../../bus/usb-serial/drivers/ch341-uart");
       },
       true, 0, "ok   adapters: {port} is a CH340 (usb 1a86:7523, driver ch341-uart)"},
  };
}

class DoctorDesktop : public Doctor, public ::testing::WithParamInterface<DesktopCase> {};

TEST_P(DoctorDesktop, ReadsTheDesktopsFactsFromItsTree) {
  const DesktopCase& c = GetParam();
  auto sim = Sim();
  ASSERT_TRUE(sim);
  const std::string port = sim->PortPath();
  // The tty's name is known only once the simulator runs, so the tree is laid out here, after the
  // start and before the doctor reads it.
  c.lay_out(m_tree, TtyName(port));
  // An unlisted port is not taken for a USB adapter. This is what separates the case ModemManager
  // leaves alone from the one that fails with the same process running.
  const auto run = Run({"--port", port}, c.listed_as_usb ? port : "");
  EXPECT_EQ(run.exit_status, c.status) << run.out;
  const std::vector<std::string> lines = LinesOf(run.out);
  EXPECT_TRUE(HasLine(lines, Filled(c.line, {{"port", port}}))) << Filled(c.line, {{"port", port}}) << "\n" << run.out;
  // The bridge answers all the same: a problem of the computer is the verdict.
  EXPECT_TRUE(HasLine(lines, "ok   bridge on " + port + ": answers AT with its echo")) << run.out;
  // Taken from the last line and compared whole, so a verdict in the right words at another place
  // does not pass.
  EXPECT_EQ(lines.back(), Filled(c.verdict, {{"port", port}}));
}

INSTANTIATE_TEST_SUITE_P(Trees, DoctorDesktop, ::testing::ValuesIn(DesktopCases()),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- JSON lines and the exit statuses -----------------------------------------------------

TEST_F(Doctor, JsonGivesOneLinePerCheckAndTheResultLast) {
  // A silent bridge gives the widest mix in one run: facts, passes, failures and skipped checks.
  auto silent = Sim({"--silent"});
  ASSERT_TRUE(silent);
  const std::string port = silent->PortPath();
  const auto run = Run({"--json", "--port", port});
  EXPECT_EQ(run.exit_status, 3);
  const auto lines = clitest::JsonLines(run.out);
  ASSERT_EQ(lines.size(), 10u) << run.out;
  // The order matters: entry i is compared with line i of the output, so this fixes the sequence
  // of the checks as well as their ids.
  const std::vector<std::string> ids = {"adapters", "brltty", "port", "modem_manager", "latency_timer",
                                        "bridge", "flash_mode", "firmware", "page_read"};
  // The port is no listed device and shows no latency timer: facts, no verdict.
  const char* verdicts[] = {"info", "pass", "pass", "pass", "info", "fail", "fail", "skipped", "skipped"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const auto& check = lines[i];
    EXPECT_EQ(check["event"], "check");
    EXPECT_EQ(check["run"], "doctor");
    EXPECT_EQ(check["check"], ids[i]);
    // The machine's checks carry no port.
    EXPECT_EQ(check.contains("port"), i >= 2);
    // Asking the first two checks, adapters and brltty, for a port would compare a key that is not
    // there.
    if (i >= 2) {
      EXPECT_EQ(check["port"], port);
    }
    EXPECT_EQ(check["verdict"], verdicts[i]);
    // One side has to be a std::string: comparing two char pointers would compare addresses and
    // not the words.
    const bool failed = verdicts[i] == std::string("fail");
    // "ok" is false for a failure alone; "info" and "skipped" count as ok. In this run the same
    // checks, bridge and flash_mode, are the ones that carry a remedy.
    EXPECT_EQ(check["ok"], !failed);
    EXPECT_EQ(check["fix"] != "", failed);
  }
  EXPECT_EQ(lines[5]["detail"], "no answer to AT (the line stayed silent)");
  EXPECT_EQ(lines[5]["fix"], kPowerCycle);
  const auto& result = lines.back();
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["run"], "doctor");
  EXPECT_EQ(result["status"], 3);
  EXPECT_EQ(result["result"], "bridge_problem");
  EXPECT_EQ(result["port"], port);
  EXPECT_EQ(result["verdict"], "Verdict: the chain breaks at the bridge (bridge on " + port + ")");
  // The state in the result is the last line of stderr without the program's name, so a script and
  // a person are told the same.
  EXPECT_EQ("tovraktool-cli: " + result["state"].get<std::string>(), LastLine(run.err));
  // The lines a person reads went to stderr.
  EXPECT_NE(run.err.find("FAIL bridge on " + port + ": no answer to AT"), std::string::npos) << run.err;
}

// Makes each run twice, plain and with --json, and expects the same status both times: the output
// format must not change how the program exits.
TEST_F(Doctor, ExitStatuses) {
  auto bridge = Sim();
  // The second simulator needs a folder apart from m_dir, which the first one uses.
  TempDir silent_dir;
  auto silent = SimProcess::Start(silent_dir.Path(), {"--silent"});
  ASSERT_TRUE(bridge && silent);
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string listed;
    int status;
    const char* result;  // of the JSON result line
  } cases[] = {
      {"every check passed", {"--port", bridge->PortPath()}, "", 0, "ok"},
      {"every check passed, a page read", {"--port", bridge->PortPath(), "--read-page"}, "", 0, "ok"},
      {"the bridge does not answer", {"--port", silent->PortPath()}, "", 3, "bridge_problem"},
      {"the port is missing", {"--port", (m_dir / "ttyGONE").string()}, "", 2, "computer_problem"},
      {"no adapter", {}, "", 2, "computer_problem"},
      {"an unknown option", {"--port", bridge->PortPath(), "--erase"}, "", 64, "usage_error"},
      {"an operand", {"--port", bridge->PortPath(), "image.rpd"}, "", 64, "usage_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.args, c.listed).exit_status, c.status);
    // A copy, so the plain arguments in the table stay as they are. The option goes last, even
    // behind an operand or an unknown option.
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    const auto run = Run(json, c.listed);
    EXPECT_EQ(run.exit_status, c.status);
    const auto lines = clitest::JsonLines(run.out);
    // This holds for status 64 too: a command line that is refused before any check still has to
    // print its result line in JSON mode.
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(lines.back()["run"], "doctor");
    EXPECT_EQ(lines.back()["status"], c.status);
    EXPECT_EQ(lines.back()["result"], c.result);
  }
}

// What the firmware says of its version, in one line as it came.
TEST(FirmwareText, ShowsTheLinesAsTheyCame) {
  const struct {
    const char* what;
    std::string reply;
    std::string shown;
  } cases[] = {
      {"echo, version lines, OK",
       "AT+GMR\r\r\nAT version:1.7.4.0(May 11 2020 19:13:04)\r\nSDK version:3.0.4(9532ceb)\r\n"
       "compile time:May 27 2020 10:12:17\r\nOK\r\n",
       "AT version:1.7.4.0(May 11 2020 19:13:04) | SDK version:3.0.4(9532ceb) | compile time:May "
       "27 2020 10:12:17 | OK"},
      {"without the echo", "\r\nAT version:0.40.0.0\r\n\r\nOK\r\n", "AT version:0.40.0.0 | OK"},
      {"refused", "AT+GMR\r\r\n\r\nERROR\r\n", "ERROR"},
      // Outside bytes never reach the terminal as they are.
      {"bytes that are not printable", std::string("AT version:\x1b[2J\xff\r\n", 17), "AT version:\\x1B[2J\\xFF"},
      // Only the first line can be the echo.
      {"AT+GMR further down", "OK\r\nAT+GMR\r\n", "OK | AT+GMR"},
      {"the echo alone", "AT+GMR\r\r\n", ""},
      {"nothing", "", ""},
      {"blank lines only", "\r\n  \r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirmwareText(c.reply), c.shown) << c.what;
}

// The latency timer's check from what the open found.
TEST(LatencyTimerCheck, PassesALowTimerAndNotesOneThatStays) {
  // The timer in milliseconds, -1 for none shown, and whether low latency was set. Setting it is
  // enough to pass; without it a timer of 2 still passes and 3 is the first to be noted. Neither
  // kind is a failure.
  const struct {
    platform::LineLatency latency;
    CheckVerdict verdict;
    std::string detail;
    // A remedy goes with a timer that is known and too slow. Where none is shown there is nothing
    // to lower, so that case is noted without one.
    bool with_fix;
  } cases[] = {
      {{1, true}, CheckVerdict::Passed, "1 ms (low latency set)", false},
      // A CH340 takes the request and shows no timer.
      {{-1, true}, CheckVerdict::Passed, "low latency set (no timer shown)", false},
      {{2, false}, CheckVerdict::Passed, "2 ms", false},
      {{3, false}, CheckVerdict::Noted, "3 ms, and low latency could not be set: every answer waits for its tick", true},
      {{16, false}, CheckVerdict::Noted, "16 ms, and low latency could not be set: every answer waits for its tick", true},
      {{-1, false}, CheckVerdict::Noted, "none shown (a pseudo-terminal, or an adapter that shows none)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // Called with the bare name, and the check keeps it so, while the hint below is expected for
    // the full path /dev/ttyUSB3.
    const DoctorCheck check = LatencyTimerCheck("ttyUSB3", c.latency);
    EXPECT_EQ(check.kind, DoctorCheckKind::LatencyTimer);
    EXPECT_EQ(check.port, "ttyUSB3");
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.detail, c.detail);
    EXPECT_EQ(check.fix, c.with_fix ? platform::LatencyTimerHint("/dev/ttyUSB3") : std::string());
  }
}

// The USB devices as sysfs lays them out: the devices with their ids, not the interfaces
// beside them; a serial port under any interface; the first interface's driver.
TEST(DesktopProbes, ListUsbDevicesGivesTheDevicesAndWhatHangsUnderThem) {
  DesktopTree tree;
  const std::string usb = "sys/bus/usb/devices/";
  tree.File(usb + "1-3/idVendor", "10c4\n");
  tree.File(usb + "1-3/idProduct", "ea60\n");
  tree.Folder(usb + "1-3/1-3:1.0");
  // The port hangs under the second interface and one folder deeper, in tty/, whereas Ch340 puts
  // ttyUSB0 right under the interface. Both layouts occur in sysfs, and both have to count as a
  // serial port.
  tree.Folder(usb + "1-3/1-3:1.1/tty/ttyACM0");
  // The first interface has no driver link, so the driver expected for this device comes from the
  // next one that has.
  tree.Link(usb + "1-3/1-3:1.1/driver", "../../../../bus/usb/drivers/cdc_acm");
  tree.Folder(usb + "1-3:1.1");  // the interface, beside its device: no ids
  // Laid out after 1-3 but expected before it: the result has to be in order of name, as the order
  // in which a folder is read is not fixed.
  tree.Ch340(false, "usbfs");
  const platform::UsbDevices found = platform::ListUsbDevices(tree.Root().string());
  ASSERT_TRUE(found.applies);
  // Two, although there are three entries: the interface beside its device has no ids and must not
  // be listed. Asserted, because the lines below index into the list.
  ASSERT_EQ(found.devices.size(), 2u);
  EXPECT_EQ(found.devices[0].name, "1-2");
  EXPECT_EQ(found.devices[0].vendor_id, "1a86");
  EXPECT_EQ(found.devices[0].product_id, "7523");
  EXPECT_FALSE(found.devices[0].has_serial_port);
  EXPECT_EQ(found.devices[0].interface_driver, "usbfs");
  EXPECT_EQ(found.devices[1].name, "1-3");
  EXPECT_TRUE(found.devices[1].has_serial_port);
  EXPECT_EQ(found.devices[1].interface_driver, "cdc_acm");
  // An empty tree has none.
  DesktopTree empty;
  // Not even sys/bus/usb exists here, and the call has to give an empty list for it.
  EXPECT_TRUE(platform::ListUsbDevices(empty.Root().string()).devices.empty());
}

// A stop (SIGINT) while the doctor reads a page: the bridge leaves flash mode, the verdict
// says the checks stopped, and the status is that of every stopped run.
TEST_F(Doctor, AStopEndsItWithStatusFiveAndTheBridgeInAtMode) {
  auto sim = Sim();
  ASSERT_TRUE(sim);
  ::setenv("TOVRAK_TEST_USB_ADAPTERS", "", 1);
  // Started by hand and not through Run, which returns only when the program has ended; the signal
  // has to arrive while it is at work.
  auto doctor = tovrak_test::ProgramProcess::Start(
      TOVRAK_CLI_LISTED_ADAPTERS_BINARY,
      {"doctor", "--desktop-root", m_tree.Root().string(), "--port", sim->PortPath(), "--read-page", "--json"});
  ASSERT_TRUE(doctor);
  // The order is the point of the test: the signal goes out after the bridge has been asked into
  // flash mode. Sent earlier, it would stop a doctor that has nothing to undo.
  ASSERT_TRUE(sim->WaitForTranscriptLine("AT AT+FLASH=t"));
  doctor->Signal(SIGINT);
  const auto run = doctor->Wait();
  // 5 stands for a stopped run, apart from 2 and 3: no fault was found, the checks were just not
  // finished.
  EXPECT_EQ(run.exit_status, 5) << run.out << run.err;
  const auto lines = clitest::JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  // Exactly one note, so the stop is announced and not repeated by each check that no longer runs.
  EXPECT_EQ(clitest::EventsOf(lines, "note").size(), 1u) << run.out;
  EXPECT_EQ(lines.back()["result"], "aborted");
  EXPECT_EQ(lines.back()["verdict"], "Verdict: stopped before every check was made");
  EXPECT_EQ(LastLine(run.err), std::string("tovraktool-cli: ") + kNotTouched);
  const auto heard = sim->Transcript();
  // back() needs at least one entry, so an empty transcript ends the test here.
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), "AT AT");  // after the closing frame: in AT mode again
}

}  // namespace
