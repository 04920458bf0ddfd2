// The operator window's decisions, as the Qt window and the native Windows dialog
// both take them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window/rules/dialog_rules.h"
#include "window/rules/job_worker.h"
#include "window/rules/start_arguments.h"
#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/result.h"
#include "tests/support/support.h"
#include "settings/tovraktoolSettings.h"

namespace {

using namespace tovrak;
namespace dlg = tovrak::dialog;
using dlg::CloseRequest;
using dlg::CloseStep;

// One row of the table below: the way the close was asked for, whether a job runs, and the step
// that must follow.
struct CloseCase {
  CloseRequest request;
  bool job_running;
  CloseStep expected;
};

TEST(DialogRules, OnlyTheDesktopEndsARunningJobWithoutTheQuestion) {
  // Each of the five requests stands here twice, without and with a running job. DesktopEnd is the
  // one whose answer stays CloseNow in both halves; a new kind of request needs two rows.
  const CloseCase cases[] = {
      {CloseRequest::ExitButton, false, CloseStep::CloseNow},
      {CloseRequest::EnterKey, false, CloseStep::CloseNow},
      {CloseRequest::EscapeKey, false, CloseStep::CloseNow},
      {CloseRequest::CloseBox, false, CloseStep::CloseNow},
      {CloseRequest::DesktopEnd, false, CloseStep::CloseNow},
      {CloseRequest::ExitButton, true, CloseStep::AskAbortQuestion},
      {CloseRequest::EnterKey, true, CloseStep::AskAbortQuestion},
      {CloseRequest::EscapeKey, true, CloseStep::AskAbortQuestion},
      {CloseRequest::CloseBox, true, CloseStep::AskAbortQuestion},
      {CloseRequest::DesktopEnd, true, CloseStep::CloseNow},
  };
  for (const CloseCase& c : cases) {
    EXPECT_EQ(dlg::OnCloseRequest(c.request, c.job_running), c.expected)
        << "request " << int(c.request) << (c.job_running ? " during a job" : " with no job");
  }
}

// The three fields have to agree: a Yes sets the abort, a waiting time and the close together, and
// a No leaves all three off. The length of the wait is only required to be positive, so it can be
// changed without touching this test.
TEST(DialogRules, YesAbortsWaitsAndClosesNoChangesNothing) {
  const dlg::AfterAbortAnswer yes = dlg::OnAbortAnswer(dlg::AbortAnswer::Yes);
  EXPECT_TRUE(yes.request_abort);
  EXPECT_GT(yes.grace_ms, 0);
  EXPECT_TRUE(yes.close);
  const dlg::AfterAbortAnswer no = dlg::OnAbortAnswer(dlg::AbortAnswer::No);
  EXPECT_FALSE(no.request_abort);
  EXPECT_EQ(no.grace_ms, 0);
  EXPECT_FALSE(no.close);
}

// Makes a USB adapter whose ids are fixed at 0403:6001, which is the text a description shows when
// maker and product are both empty. The display_name stays unset; a test that needs one sets it
// afterwards.
platform::SerialDeviceInfo Adapter(const std::string& path, const std::string& maker,
                         const std::string& product, const std::string& serial) {
  platform::SerialDeviceInfo info;
  info.path = path;
  info.vendor_id = "0403";
  info.product_id = "6001";
  info.manufacturer = maker;
  info.product = product;
  info.serial_number = serial;
  return info;
}

TEST(DialogRules, DescriptionsSayWhatTheSystemTellsOfADevice) {
  struct Case {
    platform::SerialDeviceInfo device;
    const char* expected;
  } const cases[] = {
      {Adapter("/dev/ttyUSB0", "FTDI", "FT232R USB UART", "A50285BI"),
       "FTDI FT232R USB UART, serial A50285BI"},
      {Adapter("/dev/ttyUSB0", "Silicon Labs", "Silicon Labs CP2102 USB to UART", ""),
       "Silicon Labs CP2102 USB to UART"},
      {Adapter("/dev/ttyACM0", "", "", "0001"), "USB 0403:6001, serial 0001"},
      {Adapter("/dev/ttyUSB1", "", "USB2.0-Serial", ""), "USB2.0-Serial"},
      {[] { platform::SerialDeviceInfo on_board; on_board.path = "/dev/ttyS0"; return on_board; }(), ""},
      // A Bluetooth port is marked in our words, whatever language the system names it in.
      {[] {
         platform::SerialDeviceInfo link;
         link.path = "COM40";
         link.display_name = "Standardmäßige serielle Verbindung über Bluetooth";
         link.bluetooth = true;
         return link;
       }(),
       "Standardmäßige serielle Verbindung über Bluetooth (Bluetooth port)"},
      {[] { platform::SerialDeviceInfo bare; bare.path = "COM41"; bare.bluetooth = true; return bare; }(),
       "Bluetooth port"},
  };
  for (const Case& c : cases) EXPECT_EQ(dlg::DescribeDevice(c.device), c.expected);
}

// Where COMn stands for /dev/ttyS(n-1) (this system's own rule), the adapters a bridge
// hangs on come first with what the system tells of them, each COM entry says which
// device it opens, and a device of neither kind follows the nineteen.
TEST(DialogRules, PortListOfLinuxIsTheAdaptersThenComOneToNineteenWithTheirDevice) {
  platform::SerialDeviceInfo on_board;
  on_board.path = "/dev/ttyS0";
  platform::SerialDeviceInfo far_slot;
  far_slot.path = "/dev/ttyS25";
  const std::vector<dlg::PortEntry> entries = dlg::PortEntries(
      {Adapter("/dev/ttyACM0", "", "", "0001"), on_board, far_slot,
       Adapter("/dev/ttyUSB0", "FTDI", "FT232R USB UART", "A50285BI")});
  ASSERT_EQ(entries.size(), 22u);
  const std::pair<const char*, const char*> expected[] = {
      {"/dev/ttyACM0", "/dev/ttyACM0  -  USB 0403:6001, serial 0001"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0  -  FTDI FT232R USB UART, serial A50285BI"},
      {"COM1", "COM1 (/dev/ttyS0)"},
      {"COM3", "COM3 (/dev/ttyS2)"},
      {"COM19", "COM19 (/dev/ttyS18)"},
      {"/dev/ttyS25", "/dev/ttyS25"},
  };
  for (const auto& [name, label] : expected) {
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const dlg::PortEntry& e) { return e.name == name; });
    ASSERT_NE(entry, entries.end()) << name;
    EXPECT_EQ(entry->label, label);
  }
  EXPECT_EQ(entries[0].name, "/dev/ttyACM0");
  EXPECT_EQ(entries[1].name, "/dev/ttyUSB0");
  for (int n = 1; n <= 19; ++n) EXPECT_EQ(entries[std::size_t(n) + 1].name, "COM" + std::to_string(n));
  EXPECT_EQ(entries[21].name, "/dev/ttyS25");
  EXPECT_EQ(dlg::PortEntries({}).size(), 19u);
}

// A system where COMn is the port's own name (Windows), as the rule is given it.
std::string NoOtherName(const std::string&) { return {}; }

// The list of a system whose devices are COM names: an existing COM1 to COM19 keeps its
// place and carries its description, nothing is listed twice, and a port above COM19
// follows the nineteen.
TEST(DialogRules, ComPortsThatExistCarryTheirDescriptionInTheirOwnPlace) {
  platform::SerialDeviceInfo ch340 = Adapter("COM3", "wch.cn", "USB-SERIAL CH340 (COM3)", "");
  ch340.display_name = "USB-SERIAL CH340";
  platform::SerialDeviceInfo ftdi = Adapter("com12", "FTDI", "USB Serial Port (COM12)", "A50285BI");
  ftdi.display_name = "USB Serial Port";
  platform::SerialDeviceInfo builtin;
  builtin.path = "COM1";  // a port the system names and tells nothing of
  platform::SerialDeviceInfo bluetooth;
  bluetooth.path = "COM40";
  bluetooth.display_name = "Standard Serial over Bluetooth link";
  bluetooth.bluetooth = true;
  const std::vector<dlg::PortEntry> entries =
      dlg::PortEntries({builtin, ch340, ftdi, bluetooth}, NoOtherName);
  ASSERT_EQ(entries.size(), 20u);
  for (int n = 1; n <= 19; ++n) EXPECT_EQ(entries[n - 1].name, "COM" + std::to_string(n));
  EXPECT_EQ(entries[0].label, "COM1");
  EXPECT_EQ(entries[1].label, "COM2");
  EXPECT_EQ(entries[2].label, "COM3  -  USB-SERIAL CH340");
  EXPECT_EQ(entries[11].label, "COM12  -  USB Serial Port, serial A50285BI");
  EXPECT_EQ(entries[19].name, "COM40");
  EXPECT_EQ(entries[19].label, "COM40  -  Standard Serial over Bluetooth link (Bluetooth port)");
}

// The adapter is taken only when the remembered text is PORT_NO_FILE and there is exactly one
// adapter. Any other remembered text in the table comes back unchanged, even a device path that is
// not among the adapters.
TEST(DialogRules, OneAdapterAndNoSettingsFileStartsWithThatAdapter) {
  const platform::SerialDeviceInfo one = Adapter("/dev/ttyUSB0", "FTDI", "FT232R", "1");
  const platform::SerialDeviceInfo two = Adapter("/dev/ttyUSB1", "FTDI", "FT232R", "2");
  struct Case {
    const char* remembered;
    std::vector<platform::SerialDeviceInfo> adapters;
    const char* shown;
  } const cases[] = {
      {PORT_NO_FILE, {}, PORT_NO_FILE},
      {PORT_NO_FILE, {one}, "/dev/ttyUSB0"},
      {PORT_NO_FILE, {one, two}, PORT_NO_FILE},  // which one is the bridge is not ours to guess
      {"COM3", {one}, "COM3"},                   // the remembered choice stands
      {"/dev/ttyUSB1", {one}, "/dev/ttyUSB1"},
      {PORT_TOO_SHORT, {one}, PORT_TOO_SHORT},  // a settings file there is, unreadable as it is
      {PORT_NOT_COM, {one}, PORT_NOT_COM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dlg::PortTextAtStart(c.remembered, c.adapters), c.shown)
        << c.remembered << " with " << c.adapters.size() << " adapters";
  }
}

// A folder in the box is used itself, and for anything else its parent folder is used if that
// exists. The image itself need not exist, as the "not yet there" row shows.
TEST(DialogRules, BrowseStartsInTheImageFolderElseTheCurrentFolder) {
  tovrak_test::TempDir dir;
  const std::filesystem::path images = dir / "images";
  std::filesystem::create_directories(images / "sub");
  std::ofstream(images / "kit.rpd") << "x";
  // Handed over as an argument; the test does not change the working folder of the process. The
  // relative row therefore has to be resolved against this text: dir/current/../images comes out
  // as dir/images, with no ".." left.
  const std::string current = (dir / "current").string();
  std::filesystem::create_directories(current);
  struct Case {
    std::string box;
    std::string expected;
  } const cases[] = {
      {"", current},
      {(images / "kit.rpd").string(), images.string()},
      {(images / "not yet there.rpd").string(), images.string()},
      {images.string(), images.string()},  // a folder typed into the box
      {(dir / "missing" / "kit.rpd").string(), current},
      {"file error", current},  // what a cancelled choice leaves
      {"../images/kit.rpd", images.string()},  // relative to the current folder
  };
  for (const Case& c : cases) EXPECT_EQ(dlg::BrowseStartFolder(c.box, current), c.expected) << c.box;
}

// Quotes come off before a URI is decoded, as the quoted URI row needs both. Percent escapes are
// decoded only in a file URI with an empty host or localhost, so a plain "my%20kit.rpd" keeps its
// name, and a '%' without two hex digits after it stays. A single quote mark is no pair and is
// kept, while two of them leave an empty path.
TEST(DialogRules, TheImageBoxTakesPathsAsPeoplePasteThem) {
  struct Case {
    const char* box;
    const char* path;
  } const cases[] = {
      {"/images/kit.rpd", "/images/kit.rpd"},
      {"\"/images/kit.rpd\"", "/images/kit.rpd"},                     // Copy as path
      {"\"C:\\Kits\\my kit.rpd\"", "C:\\Kits\\my kit.rpd"},
      {"file:///images/my%20kit.rpd", "/images/my kit.rpd"},            // a file manager's URI
      {"FILE://localhost/images/kit.rpd", "/images/kit.rpd"},
      {"file:///C:/Kits/kit.rpd", "C:/Kits/kit.rpd"},                   // a drive letter
      {"\"file:///images/kit.rpd\"", "/images/kit.rpd"},
      {"file:///images/kit.rpd\r\n", "/images/kit.rpd"},               // a pasted line
      {"file:///images/100%.rpd", "/images/100%.rpd"},                  // no escape
      {"file:///images/%e2%82%ac.rpd", "/images/\xe2\x82\xac.rpd"},       // UTF-8 escaped
      // Kept as they are: no pair of quotes, another host, a name that only looks alike.
      {"\"/images/kit.rpd", "\"/images/kit.rpd"},
      {"\"", "\""},
      {"file://server/share/kit.rpd", "file://server/share/kit.rpd"},
      {"file:kit.rpd", "file:kit.rpd"},
      {"my%20kit.rpd", "my%20kit.rpd"},
      {"", ""},
      {"\"\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dlg::ImagePathFromBox(c.box), c.path) << c.box;
}

TEST(DialogRules, ReasonLineOnlyWhenThePortCannotBeOpened) {
  tovrak_test::TempDir dir;
  const std::string missing = (dir / "ttyGONE").string();
  EXPECT_EQ(dlg::PortReasonLine(missing), "cannot open " + missing + ": No such file or directory\n");
  // A port that opens has nothing to tell (the bridge did not answer there); which
  // results get the line at all, JobEndLines below holds.
  auto sim = tovrak_test::SimProcess::Start(dir.Path());
  ASSERT_TRUE(sim);
  EXPECT_EQ(dlg::PortReasonLine(sim->PortPath()), "");
  EXPECT_TRUE(sim->Transcript().empty()) << "the reason was learnt by sending something";
}

// What follows a job's own texts: the port's reason, the pace's hint and the hint at the
// connection check after a failure at the port or the bridge while the kit may still be
// checked (before the erase frame), how to go on after a failure once the kit was erased;
// nothing after the doctor's own checks, whose verdict
// stays last, and nothing after a bad image or a stop.
TEST(DialogRules, TheLinesAfterAJobPointAtTheConnectionCheckAfterAFailureOfTheLine) {
  tovrak_test::TempDir dir;
  const std::string missing = (dir / "ttyGONE").string();
  const std::string reason = dlg::PortReasonLine(missing);
  ASSERT_FALSE(reason.empty());
  const std::string check = dlg::TXT_CHECK_CONNECTION_HINT;
  const std::string pace = dlg::TXT_STRICT_TIMING_HINT;
  const std::string go_on = dlg::TXT_GO_ON_AFTER_ERASE;
  constexpr LinkTiming R = LinkTiming::Responsive;
  struct Case {
    RunKind kind;
    unsigned result;
    LinkTiming timing;
    bool port_gone;
    bool erase_frame_sent;
    std::string lines;
  };
  const Case cases[] = {
      {RunKind::Flash, RUN_PORT_ERROR, R, false, false, reason + check},
      {RunKind::Flash, RUN_PAGE_REFUSED, R, false, false, pace + check},
      {RunKind::Flash, RUN_PAGE_REFUSED, LinkTiming::Strict, false, false, check},
      {RunKind::Flash, RUN_PAGE_REFUSED, R, true, false, check},
      {RunKind::Flash, RUN_PAGE_REFUSED, R, false, true, pace + go_on},
      {RunKind::Flash, RUN_PAGE_REFUSED, R, true, true, go_on},
      {RunKind::Flash, RUN_OK, R, false, true, ""},
      {RunKind::Verify, RUN_SHORT_READ, R, false, false, check},
      {RunKind::Flash, RUN_OK, R, false, false, ""},
      {RunKind::Flash, RUN_NO_IMAGE, R, false, false, ""},
      {RunKind::Flash, RUN_FILE_ERROR, R, false, false, ""},
      {RunKind::Flash, RUN_ABORTED, R, false, false, ""},
      {RunKind::Verify, RUN_MISMATCH, R, false, false, ""},
      {RunKind::Doctor, RUN_PORT_ERROR, R, false, false, ""},
      {RunKind::Doctor, RUN_FILE_ERROR, R, false, false, ""},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome{.port_gone = c.port_gone, .erase_frame_sent = c.erase_frame_sent};
    EXPECT_EQ(dlg::JobEndLines(c.kind, c.result, missing, c.timing, outcome), c.lines)
        << "kind " << int(c.kind) << ", result " << c.result << ", strict "
        << (c.timing == LinkTiming::Strict) << ", port gone " << c.port_gone << ", erased "
        << c.erase_frame_sent;
  }
}

TEST(DialogRules, FixedLogLinesAreSingleLinesWithTheWidestFigures) {
  const std::vector<std::string> lines = dlg::FixedLogLines();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(line.empty());
  }
  // Compares whole lines, so a changed space or full stop in a text fails here as well.
  auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has("For details: pls read Section 3.3 & Section 6.6 in ConstructionGuide.pdf"));
  EXPECT_TRUE(has("For help: Pls read Section 4.2 & Section 6.5 in ConstructionGuide.pdf"));
  EXPECT_TRUE(has("If problem persists, pls read Section 6 of ConstructionGuide.pdf"));
  EXPECT_TRUE(has("Pls power-down the gadget for the next step."));
  EXPECT_TRUE(has("99999.0 seconds remaining"));
  EXPECT_TRUE(has("Flash error at sector 7, page 255"));
  // The check's texts too.
  EXPECT_TRUE(has("Verifying 100.00% complete"));
  // Sectors 0 to 7 with 256 pages each give 8 * 256 = 2048, so this count and "sector 7, page 255"
  // both describe a full flash.
  EXPECT_TRUE(has("All 2048 pages match"));
  EXPECT_TRUE(has("The image was written but not checked."));
  EXPECT_TRUE(has("mismatch: sector 7, page 255"));
}

}  // namespace

namespace {

// Written on the worker's thread and read on the test's, hence atomic, as is the flag below.
std::atomic<int> g_workerRuns{0};
// Holds CountingProcedure back until it is true. The test has to set it before Join, or the
// procedure would never return.
std::atomic<bool> g_releaseWorker{false};

// Stands in for a job of any length: it counts its call first, then looks at the flag every
// millisecond. Counting before the wait means a second call would show even while it was still
// held.
unsigned CountingProcedure(void*) {
  ++g_workerRuns;
  while (!g_releaseWorker.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return tovrak::RUN_OK;
}

}  // namespace

// The first argument that is not a known option is the image, and further ones are ignored. An
// option wins over an image even when it comes later, everything after "--" is a path, and a word
// such as "-x.rpd" is taken as a path too.
TEST(DialogRules, StartArgumentsPrintOrGiveTheImageBoxItsPath) {
  using dlg::StartAction;
  const struct {
    std::vector<std::string> args;
    StartAction action;
    std::optional<std::string> image;
  } cases[] = {
      {{}, StartAction::OpenWindow, std::nullopt},
      {{"--version"}, StartAction::PrintVersion, std::nullopt},
      {{"--help"}, StartAction::PrintHelp, std::nullopt},
      {{"/home/op/kit.rpd"}, StartAction::OpenWindow, "/home/op/kit.rpd"},
      {{"kit one.rpd", "second.rpd"}, StartAction::OpenWindow, "kit one.rpd"},
      {{"kit.rpd", "--help"}, StartAction::PrintHelp, std::nullopt},
      {{"--help", "--version"}, StartAction::PrintHelp, std::nullopt},
      {{"--", "--version"}, StartAction::OpenWindow, "--version"},
      {{"-x.rpd"}, StartAction::OpenWindow, "-x.rpd"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets show where each argument ends: the two-image row reads [kit
    // one.rpd][second.rpd] in a failure.
    for (const std::string& arg : c.args) joined += "[" + arg + "]";
    SCOPED_TRACE(joined);
    const dlg::StartArguments start = dlg::ParseStartArguments(c.args);
    EXPECT_EQ(int(start.action), int(c.action));
    // An empty optional equals only another empty one, so the rows that print must also drop an
    // image that was given.
    EXPECT_EQ(start.image, c.image);
  }
  EXPECT_EQ(dlg::StartOutput(StartAction::PrintVersion), std::string("tovraktool ") + TOVRAK_VERSION + "\n");
  // Only the first line of the help is fixed here; the version text above is compared in full.
  EXPECT_TRUE(dlg::StartOutput(StartAction::PrintHelp).starts_with("Usage: tovraktool [IMAGE]\n"));
}

// Each keyed text has a plain twin, and the two must be changed together. A single '&' is dropped
// and a doubled one becomes one, so "Save && &Quit" gives "Save & Quit".
TEST(DialogRules, MnemonicsShowAsTheTextWithoutTheirMarker) {
  EXPECT_EQ(dlg::WithoutMnemonic(dlg::TXT_BROWSE_KEYED), dlg::TXT_BROWSE);
  EXPECT_EQ(dlg::WithoutMnemonic(dlg::TXT_BEGIN_BUTTON_KEYED), dlg::TXT_BEGIN_BUTTON);
  EXPECT_EQ(dlg::WithoutMnemonic(dlg::TXT_EXIT_KEYED), dlg::TXT_EXIT);
  EXPECT_EQ(dlg::WithoutMnemonic(dlg::TXT_LABEL_IMAGE_KEYED), dlg::TXT_LABEL_IMAGE);
  EXPECT_EQ(dlg::WithoutMnemonic(dlg::TXT_LABEL_PORT_KEYED), dlg::TXT_LABEL_PORT);
  EXPECT_EQ(dlg::WithoutMnemonic("Save && &Quit"), "Save & Quit");
}

// The files are added from the least to the most preferred, without removing the earlier ones, so
// each new file has to win over those already there.
TEST(DialogRules, HelpIsTheGuideBesideTheProgramElseTheManualBesideItOrInstalled) {
  tovrak_test::TempDir dir;
  const std::filesystem::path bin = dir / "bin";
  // HelpFileFor is told only the bin folder, so it has to find this one by going up a level and
  // down into share.
  const std::filesystem::path data = dir / "share" / "tovraktool";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(data);
  const auto touch = [](const std::filesystem::path& path) { std::ofstream(path) << "x"; };
  EXPECT_EQ(dlg::HelpFileFor(bin.string()), "") << "nothing to open";
  touch(data / dlg::HELP_MANUAL);
  EXPECT_EQ(dlg::HelpFileFor(bin.string()), (data / dlg::HELP_MANUAL).string());
  touch(bin / dlg::HELP_MANUAL);
  EXPECT_EQ(dlg::HelpFileFor(bin.string()), (bin / dlg::HELP_MANUAL).string());
  // A folder of the guide's name is no guide.
  std::filesystem::create_directories(bin / dlg::HELP_DOCUMENT);
  // The manual must still win here, so finding that the guide's name exists is not enough; it has
  // to be a file.
  EXPECT_EQ(dlg::HelpFileFor(bin.string()), (bin / dlg::HELP_MANUAL).string());
  // The folder has to go first: touch could not create a file under the same name, and it would
  // not report that.
  std::filesystem::remove(bin / dlg::HELP_DOCUMENT);
  touch(bin / dlg::HELP_DOCUMENT);
  EXPECT_EQ(dlg::HelpFileFor(bin.string()), (bin / dlg::HELP_DOCUMENT).string());
  // A slash at the end of the folder must not lead to a doubled one in the result.
  EXPECT_EQ(dlg::HelpFileFor((bin.string() + "/")), (bin / dlg::HELP_DOCUMENT).string());
}

TEST(DialogJobWorker, RunsTheProcedureOnceAndEndsOnlyWhenItReturns) {
  // A worker that was never started counts as ended, so Ended() alone does not tell that a job has
  // run; Started() makes the difference.
  tovrak::dialog::JobWorker idle;
  EXPECT_FALSE(idle.Started());
  EXPECT_TRUE(idle.Ended());  // nothing to wait for

  // Both globals are set before Start, since the new thread may use them at once. They outlive the
  // test, and a flag left true by an earlier repetition would let the procedure return before the
  // check that it is still running.
  g_workerRuns = 0;
  g_releaseWorker = false;
  tovrak::dialog::JobWorker worker;
  ASSERT_TRUE(worker.Start(&CountingProcedure, nullptr, "COM3"));
  EXPECT_TRUE(worker.Started());
  // The flag is still false, so the procedure cannot have returned, however slow or fast the
  // machine is.
  EXPECT_FALSE(worker.WaitEnded(std::chrono::milliseconds(20)));
  g_releaseWorker = true;
  // Ten seconds is only the upper limit; the procedure looks at the flag about every millisecond.
  EXPECT_TRUE(worker.WaitEnded(std::chrono::seconds(10)));
  worker.Join();
  // Read after Join, when the worker's thread is done and can no longer change the count.
  EXPECT_EQ(g_workerRuns.load(), 1);
}
