// The bad-input table: images, ports and settings files a user can get wrong, each run
// through tovraktool-cli (and the image and port cases once more inside this process,
// where the descriptors the job leaves open can be counted). Every case must give its
// message, with names and paths shown literally, and change nothing on disk. Each case
// is a test (Cases/BadInput.GivesItsMessageAndChangesNothing/<input>_<case>) and adds
// its row to the published table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/bench.h"
#include "engine/clock.h"
#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "engine/platform.h"
#include "engine/readback.h"
#include "engine/serial_link.h"
#include "tests/hardening/hardening_support.h"
#include "tests/support/recording_view.h"
#include "tests/support/run_setup.h"
#include "tests/support/support.h"
#include "tests/support/virtual_clock.h"
#include "settings/tovraktoolSettings.h"

using namespace tovrak;

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using hardening::Bytes;
using tovrak_test::SimProcess;
using tovrak_test::TempDir;

constexpr uid_t kNobody = 65534;
constexpr char kSimPort[] = "<bridge>";  // stands for the simulated bridge's pty
const std::string kReadBegin = "read...\n";  // the first text of tovraktool-cli read

// The command of a case. `image` is its file argument: IMAGE, or OUT for read.
enum class Command { Flash, ReadForce, BenchCompare };

// What one case runs and what it must show. `out` receives the port actually used.
struct Plan {
  Command command = Command::Flash;
  std::string image;
  std::optional<std::string> port = std::string(kSimPort);  // nullopt: the settings file
  bool hold_port = false;    // another program holds the bridge's port
  bool as_nobody = false;    // run without root's rights
  bool reaches_bridge = false;
  int exit = 0;
  std::function<std::string(const std::string& port)> out;
  std::optional<Bytes> flash;  // what the bridge's flash holds afterwards
};

struct Case {
  std::string area;
  std::string label;
  std::function<Plan(const fs::path& dir)> prepare;
};

Plan Fails(std::string image, int exit, std::function<std::string(const std::string&)> out) {
  Plan plan;
  plan.image = std::move(image);
  plan.exit = exit;
  plan.out = std::move(out);
  return plan;
}

Plan FileNotFound(const fs::path& image) {
  const std::string path = image.string();
  return Fails(path, RUN_FILE_ERROR, [path](const std::string&) {
    return hardening::FileNotFoundText(path);
  });
}

// A good image written completely: the completion text, the image in the flash.
Plan Flashes(const fs::path& path, const Bytes& bytes, int pages) {
  tovrak_test::WriteFileBytes(path, bytes);
  Plan plan;
  plan.image = path.string();
  plan.reaches_bridge = true;
  plan.out = [](const std::string&) { return hardening::CompleteText(); };
  plan.flash = hardening::FlashWith(bytes, pages);
  return plan;
}

Plan PortFails(const fs::path& dir, std::string port) {
  const auto image = dir / "image.rpd";
  tovrak_test::WriteFileBytes(image, hardening::DataImage(2));
  Plan plan = Fails(image.string(), RUN_PORT_ERROR, [](const std::string& used) {
    return hardening::NoPortText(used);
  });
  plan.port = std::move(port);
  return plan;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto image = [&](std::string label, std::function<Plan(const fs::path&)> prepare) {
    cases.push_back({"image", std::move(label), std::move(prepare)});
  };
  auto port = [&](std::string label, std::function<Plan(const fs::path&)> prepare) {
    cases.push_back({"port", std::move(label), std::move(prepare)});
  };

  image("missing path", [](const fs::path& dir) { return FileNotFound(dir / "none.rpd"); });
  image("directory", [](const fs::path& dir) {
    fs::create_directory(dir / "folder.rpd");
    return FileNotFound(dir / "folder.rpd");
  });
  image("device /dev/zero", [](const fs::path&) { return FileNotFound("/dev/zero"); });
  image("FIFO", [](const fs::path& dir) {
    ::mkfifo((dir / "pipe.rpd").c_str(), 0600);
    return FileNotFound(dir / "pipe.rpd");
  });
  image("missing, spaces, non-ASCII, %s%n", [](const fs::path& dir) {
    return FileNotFound(dir / "my image \xC3\xA9t\xC3\xA9 %s%n.rpd");
  });
  image("spaces and non-ASCII", [](const fs::path& dir) {
    return Flashes(dir / "Kit r\xC3\xA9vision 2 (copie).rpd", hardening::DataImage(3), 3);
  });
  image("unreadable (mode 0200, other user)", [](const fs::path& dir) {
    const auto path = dir / "locked.rpd";
    tovrak_test::WriteFileBytes(path, hardening::DataImage(2));
    ::chmod(path.c_str(), 0200);
    Plan plan = FileNotFound(path);
    plan.as_nobody = ::geteuid() == 0;
    return plan;
  });
  image("empty", [](const fs::path& dir) {
    const std::string path = (dir / "empty.rpd").string();
    tovrak_test::WriteFileBytes(path, {});
    return Fails(path, RUN_FILE_ERROR,
                 [path](const std::string&) { return hardening::EmptyImageText(path); });
  });
  image("one blank page", [](const fs::path& dir) {
    return Flashes(dir / "blank.rpd", Bytes(PAGE_BYTES, BLANK_BYTE), 1);
  });
  image("1 byte", [](const fs::path& dir) { return Flashes(dir / "one.rpd", {0x6A}, 1); });
  image("255 bytes", [](const fs::path& dir) {
    Bytes bytes = hardening::DataImage(1);
    bytes.pop_back();
    return Flashes(dir / "short.rpd", bytes, 1);
  });
  image("exactly 2048 pages", [](const fs::path& dir) {
    return Flashes(dir / "full.rpd", hardening::DataImage(FLASH_PAGES), FLASH_PAGES);
  });
  image("2048 pages + 1 byte", [](const fs::path& dir) {
    Bytes bytes = hardening::DataImage(FLASH_PAGES);
    bytes.push_back(0x00);
    tovrak_test::WriteFileBytes(dir / "over.rpd", bytes);
    return Fails((dir / "over.rpd").string(), RUN_FILE_ERROR,
                 [](const std::string&) { return hardening::TooLargeText(1); });
  });
  image("64 MiB, blank past the flash", [](const fs::path& dir) {
    Bytes bytes = hardening::DataImage(4);
    bytes.resize(64u << 20, BLANK_BYTE);
    Plan plan = Flashes(dir / "big.rpd", bytes, 4);
    return plan;
  });
  image("data past the flash", [](const fs::path& dir) {
    Bytes bytes = hardening::DataImage(10);
    bytes.resize(std::size_t(3000) * PAGE_BYTES, BLANK_BYTE);
    const Bytes tail = hardening::DataImage(3);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    tovrak_test::WriteFileBytes(dir / "past.rpd", bytes);
    return Fails((dir / "past.rpd").string(), RUN_FILE_ERROR,
                 [](const std::string&) { return hardening::TooLargeText(3); });
  });

  for (const char* name : {PORT_NO_FILE, PORT_TOO_SHORT, PORT_NOT_COM, "COM19", "/dev/null", "%s%n"})
    port(name, [name](const fs::path& dir) { return PortFails(dir, name); });
  port("regular file", [](const fs::path& dir) {
    tovrak_test::WriteFileBytes(dir / "port.txt", {'A', 'T', '\n'});
    return PortFails(dir, (dir / "port.txt").string());
  });
  port("directory", [](const fs::path& dir) { return PortFails(dir, dir.string()); });
  port("name of 4 KiB", [](const fs::path& dir) { return PortFails(dir, std::string(4096, 'Q')); });
  port("held by another program", [](const fs::path& dir) {
    Plan plan = PortFails(dir, kSimPort);
    plan.hold_port = true;
    return plan;
  });

  // read --force replaces only a regular file; anything else at OUT is refused before
  // the bridge is touched, and stays what it was.
  auto read = [&](std::string label, std::function<fs::path(const fs::path&)> make_out) {
    cases.push_back({"read --force", std::move(label), [make_out](const fs::path& dir) {
                       const std::string out = make_out(dir).string();
                       Plan plan = Fails(out, RUN_FILE_ERROR, [out](const std::string&) {
                         return kReadBegin + FormatText(FMT_READ_OUT_NOT_FILE, out.c_str());
                       });
                       plan.command = Command::ReadForce;
                       return plan;
                     }});
  };
  read("device node", [](const fs::path& dir) {
    // Only root may make one; an unprivileged run can name /dev/null itself, which it
    // could not replace even if it tried.
    const fs::path node = dir / "node";
    return ::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0 ? node
                                                                       : fs::path("/dev/null");
  });
  read("FIFO", [](const fs::path& dir) {
    ::mkfifo((dir / "backup.fifo").c_str(), 0600);
    return dir / "backup.fifo";
  });
  read("symlink to a file", [](const fs::path& dir) {
    tovrak_test::WriteFileBytes(dir / "target.rpd", {'o', 'l', 'd'});
    fs::create_symlink(dir / "target.rpd", dir / "link.rpd");
    return dir / "link.rpd";
  });

  // bench compare opens its image as flash does: a FIFO is refused at once.
  cases.push_back({"bench compare", "FIFO", [](const fs::path& dir) {
                     const std::string fifo = (dir / "pipe.rpd").string();
                     ::mkfifo(fifo.c_str(), 0600);
                     Plan plan = Fails(fifo, RUN_FILE_ERROR, [fifo](const std::string&) {
                       return std::string(TXT_FILE_NOT_FOUND) + fifo + "\n";
                     });
                     plan.command = Command::BenchCompare;
                     return plan;
                   }});
  return cases;
}

// Everything under `dir`, with contents and times: a run must leave it as it was.
std::map<std::string, hardening::FileStamp> Snapshot(const fs::path& dir) {
  std::map<std::string, hardening::FileStamp> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const bool plain = entry.is_regular_file() && entry.file_size() < (1u << 20);
    files[entry.path().string()] = hardening::StampOf(entry.path(), plain);
  }
  return files;
}

struct Outcome {
  Plan plan;
  std::string port;
  tovrak_test::RunResult cli;
  bool disk_unchanged = false;
  std::vector<std::string> transcript;
  Bytes flash;
  std::string error;
};

tovrak_test::RunResult RunCli(const Plan& plan, const std::string& port, const fs::path& dir) {
  std::vector<std::string> args;
  switch (plan.command) {
    case Command::Flash:
      // The job alone, as the in-process run beside it (no check after it).
      args = {"flash", "--no-verify"};
      break;
    case Command::ReadForce:
      args = {"read", "--force"};
      break;
    case Command::BenchCompare:
      args = {"bench", "compare"};
      break;
  }
  if (plan.port) args.insert(args.end(), {"--port", port});
  args.push_back(plan.image);
  if (!plan.as_nobody) return tovrak_test::RunProgram(tovrak_test::CliBinary(), args, dir);
  // Root reads every file; the case needs a user without the right.
  return tovrak_test::RunWithoutRoot(tovrak_test::CliBinary(), args, dir);
}

Outcome RunCase(const Case& c) {
  Outcome outcome;
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);  // reachable by the unprivileged runs
  outcome.plan = c.prepare(dir.Path());
  const Plan& plan = outcome.plan;
  const auto before = Snapshot(dir.Path());

  TempDir sim_dir;
  std::optional<SimProcess> sim;
  HANDLE held = INVALID_HANDLE_VALUE;
  outcome.port = plan.port.value_or("");
  if (plan.port == kSimPort) {
    sim = SimProcess::Start(sim_dir.Path());
    if (!sim) {
      outcome.error = "tovrak-bridge-sim did not start";
      return outcome;
    }
    outcome.port = sim->PortPath();
    if (plan.hold_port) held = OpenBridgePort(outcome.port);
  }
  outcome.cli = RunCli(plan, outcome.port, dir.Path());
  CloseHandle(held);
  outcome.disk_unchanged = Snapshot(dir.Path()) == before;
  if (sim) {
    sim->Stop();
    outcome.transcript = sim->Transcript();
    outcome.flash = sim->Flash();
  }
  return outcome;
}

// ---- The same cases inside this process -------------------------------------------------

using tovrak_test::RecordingView;
using tovrak_test::VirtualClock;

struct InProcess {
  bool ran = false;
  std::string port;
  std::string want;  // the log text of this run's own paths
  unsigned result = 0;
  std::string text;
  int descriptors_before = 0;
  int descriptors_after = 0;
};

InProcess RunInProcess(const Case& c) {
  InProcess run;
  TempDir dir;
  const Plan plan = c.prepare(dir.Path());
  if (plan.as_nobody) return run;  // this process has every right
  TempDir sim_dir;
  std::optional<SimProcess> sim;
  std::string port = plan.port.value_or("");
  if (plan.port == kSimPort) {
    sim = SimProcess::Start(sim_dir.Path());
    if (!sim) return run;
    port = sim->PortPath();
  }
  run.port = port;
  run.want = plan.out(port);
  HANDLE held = plan.hold_port ? OpenBridgePort(port) : INVALID_HANDLE_VALUE;
  VirtualClock clock;
  tovrak_test::Setup().clock = &clock;
  tovrak_test::Setup().Fresh();
  tovrak_test::Setup().port_name = port;
  unsigned (*procedure)(void*) = FlashThreadProc;
  std::string initial_log = TXT_BEGIN;
  RunRequest request;
  switch (plan.command) {
    case Command::Flash:
      tovrak_test::Setup().image_path = plan.image;
      break;
    case Command::ReadForce:
      request.out_path = plan.image;
      request.out_policy = OutputPolicy::Replace;
      procedure = ReadFlashProc;
      initial_log = kReadBegin;
      break;
    case Command::BenchCompare:
      tovrak_test::Setup().image_path = plan.image;
      procedure = BenchCompareImageProc;
      initial_log.clear();
      break;
  }
  RecordingView view(initial_log);
  view.request = request;
  run.descriptors_before = hardening::OpenDescriptorCount();
  run.result = tovrak_test::RunProc(procedure, view);
  run.descriptors_after = hardening::OpenDescriptorCount();
  run.text = view.Text();
  run.ran = true;
  tovrak_test::Setup().clock = nullptr;
  tovrak_test::Setup().Fresh();
  CloseHandle(held);
  return run;
}

// The start of a text on one table line.
std::string Shorten(const std::string& text) {
  std::string line;
  for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  if (line.size() > 44) line = line.substr(0, 41) + "...";
  return line;
}

const std::vector<Case>& AllCases() {
  static const std::vector<Case> cases = Cases();
  return cases;
}

std::string CaseName(std::size_t index) {
  const Case& c = AllCases()[index];
  return hardening::TestNameOf(c.area + " " + c.label);
}

// One test per case. Run together in one process, the cases' command lines run side
// by side first; the runs inside this process follow one at a time, with no other
// thread opening descriptors while they count theirs.
class BadInput : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() {
    s_cases.Start(AllCases().size(), CaseName,
                  [](std::size_t index) { return RunCase(AllCases()[index]); });
    s_cases.WaitAll();
  }
  inline static hardening::SideBySide<Outcome> s_cases;
};

TEST_P(BadInput, GivesItsMessageAndChangesNothing) {
  const std::size_t index = GetParam();
  const Case& c = AllCases()[index];
  const Outcome o = s_cases.Take(index);
  const InProcess run = RunInProcess(c);
  const Plan& plan = o.plan;
  const std::string want = plan.out ? plan.out(o.port) : "";

  // The row first, so that the table shows a case whose checks fail.
  std::string bridge = "untouched";
  if (plan.reaches_bridge)
    bridge = plan.flash && o.flash == *plan.flash ? "image written" : "FAIL: flash";
  else if (!o.transcript.empty())
    bridge = "FAIL: " + o.transcript.front();
  std::string in_process = "n/a (needs another user)";
  if (run.ran)
    in_process = run.result == unsigned(plan.exit) && run.text == run.want &&
                         run.descriptors_after == run.descriptors_before
                     ? "same, no fd left open"
                     : "FAIL";
  hardening::PublishRow(
      "\nBad-input table: tovraktool-cli flash, read --force, bench compare",
      {"input", "case", "exit", "log text", "bridge", "disk", "in process"}, "bad_input.txt",
      index, AllCases().size(),
      {c.area, Shorten(c.label),
       o.cli.exit_status == plan.exit ? std::to_string(plan.exit)
                                      : "FAIL: " + std::to_string(o.cli.exit_status),
       o.cli.out == hardening::AsStdout(want)
           ? Shorten(want.substr(want.starts_with(TXT_BEGIN) ? 9 : 0))
           : "FAIL",
       bridge, o.disk_unchanged ? "unchanged" : "FAIL: changed", in_process});

  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.cli.exit_status, plan.exit) << o.cli.err;
  EXPECT_EQ(o.cli.out, hardening::AsStdout(want));
  EXPECT_TRUE(o.disk_unchanged);
  // Nothing reaches the bridge before the image and the port have been accepted; a
  // good image ends with the closing frame and the last AT.
  if (plan.reaches_bridge) {
    ASSERT_TRUE(plan.flash);
    EXPECT_TRUE(o.flash == *plan.flash) << "flash differs from the image";
    ASSERT_FALSE(o.transcript.empty());
    EXPECT_EQ(o.transcript.back(), "AT AT");
  } else {
    EXPECT_TRUE(o.transcript.empty()) << o.transcript.front();
  }
  if (run.ran) {
    EXPECT_EQ(run.result, unsigned(plan.exit));
    EXPECT_EQ(run.descriptors_after, run.descriptors_before) << "descriptors left open";
    EXPECT_EQ(run.text, run.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::Range<std::size_t>(0, AllCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return CaseName(info.param);
                         });

// ---- The settings file ------------------------------------------------------------------

struct SettingsCase {
  std::string label;
  std::optional<std::string> bytes;  // nullopt: no settings file
  std::string name;                  // the port name it gives
  bool fifo = false;                 // the settings file is a FIFO (no writer ever comes)
};

std::vector<SettingsCase> SettingsCases() {
  return {
      {"missing", std::nullopt, PORT_NO_FILE},
      {"empty", std::string(), PORT_TOO_SHORT},
      {"3 bytes", std::string("COM"), PORT_TOO_SHORT},
      {"byte order mark", std::string("\xEF\xBB\xBF" "COM3\r\n"), "COM3"},
      {"lower case", std::string("com3\r\n"), "COM3"},
      {"COM12 (whole name kept)", std::string("COM12\r\n"), "COM12"},
      {"longer than 64 bytes", std::string("COM7\r\n") + std::string(100, 'x'), "COM7"},
      {"binary garbage", std::string("\x00\xFE\x7F\x80\x1B\x9B\xC0\x01", 8), PORT_NOT_COM},
      {"a FIFO (counts as no file)", std::nullopt, PORT_NO_FILE, true},
      {"bare name ttyUSB0", std::string("ttyUSB0\r\n"), "ttyUSB0"},
      {"com1 in lower case", std::string("com1\r\n"), "COM1"},
  };
}

// Reads the settings file in `dir` as the window does at its start.
std::string ReadNameIn(const fs::path& dir) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  const std::string name = ReadPortSetting();
  fs::current_path(previous);
  return name;
}

TEST(BadInput, SettingsFilesGiveTheirNameOrSentinelAndStayAsTheyWere) {
  hardening::Table table({"settings file", "port name", "job without --port", "disk"});
  for (const SettingsCase& c : SettingsCases()) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.bytes)
      tovrak_test::WriteFileBytes(dir / SETTINGS_PATH, Bytes(c.bytes->begin(), c.bytes->end()));
    if (c.fifo) {
      ASSERT_EQ(::mkfifo((dir / SETTINGS_PATH).c_str(), 0600), 0);
    }
    // The user's settings folder, empty, in the case's folder: also for tovraktool-cli.
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const auto image = dir / "image.rpd";
    tovrak_test::WriteFileBytes(image, hardening::DataImage(2));
    const auto before = Snapshot(dir.Path());

    tovrak_test::Setup().Fresh();
    const std::string name = ReadNameIn(dir.Path());
    EXPECT_EQ(name, c.name);
    // A job started with that name fails to open it and names it (only where no such
    // device exists on this machine: a job must not talk to a real port).
    std::string job = "skipped (device exists)";
    if (!fs::exists(platform::DevicePathForPortName(c.name))) {
      const auto run = tovrak_test::RunProgram(tovrak_test::CliBinary(),
                                               {"flash", image.string()}, dir.Path());
      EXPECT_EQ(run.exit_status, int(RUN_PORT_ERROR));
      EXPECT_EQ(run.out, hardening::NoPortText(c.name));
      job = run.out == hardening::NoPortText(c.name) ? "cannot open " + c.name : "FAIL";
    }
    const bool unchanged = Snapshot(dir.Path()) == before;
    EXPECT_TRUE(unchanged);
    table.Add({c.label, Shorten(name), job, unchanged ? "unchanged" : "FAIL: changed"});
  }

  // A folder where the file cannot be written, with the user's settings folder inside
  // it: the write is skipped without a word and the name read before stays. Root writes everywhere, so that part runs as nobody.
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0555);
  tovrak_test::WriteFileBytes(dir / "keep.txt", {'k'});
  const auto before = Snapshot(dir.Path());
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(10);
    if (::chdir(dir.Path().c_str()) != 0) ::_exit(11);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);  // cannot be made either
    bool asked = false;
    const std::optional<std::string> written = WritePortSettingText([&] {
      asked = true;
      return std::string("COM5");
    });
    ::_exit(asked ? 12 : written ? 13 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const bool unchanged = Snapshot(dir.Path()) == before && !fs::exists(dir / SETTINGS_PATH);
  EXPECT_TRUE(unchanged);
  table.Add({"unwritable folder (write)",
             WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "COM3 kept, nothing said" : "FAIL",
             "-", unchanged ? "unchanged" : "FAIL: changed"});
  ::chmod(dir.Path().c_str(), 0755);
  tovrak_test::Setup().Fresh();
  hardening::PublishTable("\nBad-input table: settings file", table, "bad_input_settings.txt");
}

}  // namespace
