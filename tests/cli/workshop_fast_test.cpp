// The wire trace, --json and the refusals of the several-ports command, against
// tovrak-bridge-sim processes; none of these waits for an erase.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bridge-sim/sim_core.h"
#include "tests/cli/cli_test_images.h"
#include "tests/cli/workshop_support.h"
#include "tests/support/support.h"

namespace {

using tovrak_test::CliBinary;
using tovrak_test::RunProgram;
using tovrak_test::SimProcess;

struct TraceLine {
  double ms = 0;
  char direction = '?';
  std::vector<std::uint8_t> bytes;
  std::string printable;
  bool failed = false;
};

// The byte lines of a trace file; notes ('#') are left out. A line that does not
// parse fails the test.
std::vector<TraceLine> ReadTrace(const std::filesystem::path& path) {
  std::vector<TraceLine> lines;
  for (const std::string& text : tovrak_test::ReadLines(path)) {
    std::istringstream fields(text);
    TraceLine line;
    if (text.rfind("#", 0) == 0) continue;  // the header
    std::string direction;
    fields >> line.ms >> direction;
    if (direction == "#") continue;
    std::size_t count = 0;
    fields >> count;
    if (!fields || direction.size() != 1 || (direction != "W" && direction != "R")) {
      ADD_FAILURE() << "trace line: " << text;
      continue;
    }
    line.direction = direction[0];
    for (std::size_t i = 0; i < count; ++i) {
      unsigned value = 0;
      fields >> std::hex >> value;
      line.bytes.push_back(std::uint8_t(value));
    }
    const std::size_t open = text.find("  |");
    const std::size_t close = text.rfind('|');
    if (!fields || open == std::string::npos || close <= open + 2) {
      ADD_FAILURE() << "trace line: " << text;
      continue;
    }
    line.printable = text.substr(open + 3, close - open - 3);
    line.failed = text.substr(close + 1) == " FAILED";
    lines.push_back(std::move(line));
  }
  return lines;
}

class WorkshopFastTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
  // `count` simulated bridges, the first one's flash holding `image`, the others blank.
  std::vector<SimProcess> SimsFirstHolding(const std::vector<std::uint8_t>& image, int count) {
    std::filesystem::create_directories(m_dir / "bridge0");
    tovrak_test::WriteFileBytes(m_dir / "bridge0" / "flash.bin", clitest::AsFlash(image));
    return clitest::StartSims(m_dir.Path(), count);
  }
};

// What the host wrote, fed into a bridge core of its own, gives the transcript that the
// simulated bridge wrote while the run went on; and what the host read is what that
// core answered, byte for byte.
TEST_F(WorkshopFastTest, TraceOfAShortRunHoldsTheBytesTheBridgeSaw) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  // The simulated flash is blank: every page differs, and every page is read.
  const auto image = WriteImage(clitest::DataImage(3, 40));
  const auto trace = m_dir / "wire.txt";
  const auto run = RunProgram(CliBinary(),
                              {"verify", "--trace", trace.string(), "--port", sim->PortPath(), image});
  ASSERT_EQ(run.exit_status, 6) << run.out << run.err;
  sim->Stop();
  const auto seen = sim->Transcript();

  tovrak_sim::SimCore core{tovrak_sim::Config{}};
  std::vector<std::uint8_t> answered, read;
  double last_ms = 0;
  const auto lines = ReadTrace(trace);
  ASSERT_FALSE(lines.empty());
  for (const TraceLine& line : lines) {
    EXPECT_GE(line.ms, last_ms);
    last_ms = line.ms;
    EXPECT_FALSE(line.failed);
    EXPECT_FALSE(line.bytes.empty());
    ASSERT_EQ(line.printable.size(), line.bytes.size());
    for (std::size_t i = 0; i < line.bytes.size(); ++i) {
      const std::uint8_t b = line.bytes[i];
      EXPECT_EQ(line.printable[i], b >= 0x20 && b <= 0x7E ? char(b) : '.');
    }
    if (line.direction == 'W') {
      core.Feed(line.bytes.data(), line.bytes.size());
      for (const auto& action : core.TakeActions())
        answered.insert(answered.end(), action.bytes.begin(), action.bytes.end());
    } else {
      read.insert(read.end(), line.bytes.begin(), line.bytes.end());
    }
  }
  EXPECT_EQ(core.TakeTranscript(), seen);
  EXPECT_EQ(read, answered);
  // Three data pages and the partial fourth were read back.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "FRAME 03 0 3 0"), 1);
}

TEST_F(WorkshopFastTest, JsonOfAVerifyRunIsOneObjectPerLine) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto image = WriteImage(clitest::DataImage(2));
  const auto run = RunProgram(CliBinary(), {"verify", "--json", "--port", sim->PortPath(), image});
  EXPECT_EQ(run.exit_status, 6) << run.err;  // the simulated flash is blank
  const auto lines = clitest::JsonLines(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines.front(), (nlohmann::json{{"event", "start"}, {"run", "verify"},
                                           {"port", sim->PortPath()}}));
  EXPECT_EQ(lines.back(),
            (nlohmann::json{{"event", "result"}, {"run", "verify"}, {"status", 6},
                            {"result", "mismatch"}, {"pages", 2},
                            {"state", "checked: 2 of 2 pages differ from the image (sector 0, "
                                      "page 0; sector 0, page 1); flash the image again"}}));
  const auto progress = clitest::EventsOf(lines, "progress");
  ASSERT_EQ(progress.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(progress[std::size_t(i)]["phase"], "verifying");
    EXPECT_EQ(progress[std::size_t(i)]["pages_done"], i + 1);
    EXPECT_EQ(progress[std::size_t(i)]["pages_to_send"], 2);
  }
  ASSERT_EQ(clitest::EventsOf(lines, "phase").size(), 1u);
  // The log texts as events, and the human texts on stderr alone.
  const auto logs = clitest::EventsOf(lines, "log");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back()["op"], "replace");
  EXPECT_EQ(logs.back()["text"],
            "2 of 2 pages checked\nmismatch: sector 0, page 0\nmismatch: sector 0, page 1\n"
            "2 pages differ\nThe flash does NOT hold the image: 2 pages differ (first sector 0, "
            "page 0).\nFlash it again to make it hold the image.\n");
  EXPECT_NE(run.err.find("mismatch: sector 0, page 0\n"), std::string::npos) << run.err;
}

// reset takes --json and --trace as every other command that talks to a bridge.
TEST_F(WorkshopFastTest, ResetWithJsonAndTrace) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto trace = m_dir / "wire.txt";
  const auto run = RunProgram(CliBinary(), {"reset", "--json", "--trace", trace.string(),
                                            "--port", sim->PortPath()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const auto lines = clitest::JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            (nlohmann::json{{"event", "result"}, {"run", "reset"}, {"status", 0}, {"result", "ok"},
                            {"state", "the bridge answers: it is out of flash mode; the flash "
                                      "was not touched"}}));
  sim->Stop();
  // The fill, then the closing frame at 0, 0 went out first (a bridge in AT mode takes
  // them as a line).
  const auto wire = ReadTrace(trace);
  ASSERT_GE(wire.size(), 2u);
  EXPECT_EQ(wire[0].direction, 'W');
  EXPECT_EQ(wire[0].bytes, std::vector<std::uint8_t>(tovrak_sim::kBlockBytes, 0xFF));
  EXPECT_EQ(wire[1].direction, 'W');
  EXPECT_EQ(wire[1].bytes,
            (std::vector<std::uint8_t>{0x90, 0x91, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
}

// Texts that are not plain ASCII (here a path with quotes, a control character and
// bytes that are not UTF-8) still make one valid object per line, and read back as
// they were: the stray bytes as the code points of their values.
TEST_F(WorkshopFastTest, JsonOfTextsThatAreNotPlainAscii) {
  const std::string name = "a\"b\\c\x01d \xC3\xA9 \xFF\xFE.rpd";
  const std::string path = (m_dir / name).string();
  const auto run = RunProgram(CliBinary(), {"flash", "--json", "--port", "ttyS0", path});
  EXPECT_EQ(run.exit_status, 2);
  const auto lines = clitest::JsonLines(run.out);
  const auto logs = clitest::EventsOf(lines, "log");
  ASSERT_FALSE(logs.empty()) << run.out;
  const std::string shown = (m_dir / "a\"b\\c\x01d \xC3\xA9 \xC3\xBF\xC3\xBE.rpd").string();
  EXPECT_EQ(logs.front()["text"], "File not found: " + shown + "\n");
  EXPECT_EQ(lines.back()["status"], 2);
}

// verify on two bridges, one holding the image and one blank; each run traces into a
// file of its own, named after its place on the command line.
TEST_F(WorkshopFastTest, VerifyOnSeveralPortsWithATraceEach) {
  const auto image = clitest::DataImage(2);
  auto sims = SimsFirstHolding(image, 2);
  ASSERT_EQ(sims.size(), 2u);
  const auto trace = m_dir / "wire";
  const auto run = RunProgram(CliBinary(), {"verify", "--trace", trace.string(), "--port",
                                            sims[0].PortPath(), "--port", sims[1].PortPath(),
                                            WriteImage(image)});
  EXPECT_EQ(run.exit_status, 8) << run.out << run.err;
  const struct {
    std::size_t sim;
    const char* result;
  } rows[] = {{0, "all pages match"}, {1, "mismatch"}};
  for (const auto& row : rows) {
    const std::string port = sims[row.sim].PortPath();
    const std::size_t at = run.out.find("\n" + port + " ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    char result[32] = {};
    int checked = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + port.size(), " %31[a-z ] %d", result, &checked), 2) << line;
    EXPECT_EQ(std::string(result).substr(0, std::strlen(row.result)), row.result) << line;
    EXPECT_EQ(checked, 2) << line;
    const auto lines = ReadTrace(trace.string() + "." + std::to_string(row.sim + 1));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const TraceLine& l) { return l.bytes.size() == 256; }),
              2);
  }
}

// auto-all runs on every adapter on which a bridge answers; an adapter that does not
// answer (a kit left in flash mode, say) gets a row of its own, with the reset hint,
// and fails the command although every run succeeded.
TEST_F(WorkshopFastTest, AutoAllGivesEveryAdapterTriedARow) {
  const auto image = clitest::DataImage(2);
  for (const char* bridge : {"bridge0", "bridge2"}) {
    std::filesystem::create_directories(m_dir / bridge);
    tovrak_test::WriteFileBytes(m_dir / bridge / "flash.bin", clitest::AsFlash(image));
  }
  auto sims = clitest::StartSims(m_dir.Path(), 3, {{}, {"--silent"}, {}});
  ASSERT_EQ(sims.size(), 3u);
  const std::string listing =
      sims[0].PortPath() + ":" + sims[1].PortPath() + ":" + sims[2].PortPath();
  ::setenv("TOVRAK_TEST_USB_ADAPTERS", listing.c_str(), 1);
  const auto run = RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY,
                              {"verify", "--json", "--port", "auto-all", WriteImage(image)});
  ::unsetenv("TOVRAK_TEST_USB_ADAPTERS");
  EXPECT_EQ(run.exit_status, 8) << run.err;
  const auto lines = clitest::JsonLines(run.out);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& result : clitest::EventsOf(lines, "port_result"))
    rows.emplace_back(result["port"], result["text"]);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {sims[0].PortPath(), "all pages match"},
                      {sims[1].PortPath(), "no answer"},
                      {sims[2].PortPath(), "all pages match"}}))
      << run.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], 8);
  // The table (on stderr under --json) has the row, and the hint below it names reset.
  // The port column is as wide as the longest name (/dev/pts/9 beside /dev/pts/10).
  const auto row = run.err.find("\n" + sims[1].PortPath() + "  ");
  ASSERT_NE(row, std::string::npos) << run.err;
  const auto cell = run.err.find_first_not_of(' ', row + 1 + sims[1].PortPath().size());
  EXPECT_EQ(run.err.compare(cell, 10, "no answer "), 0) << run.err;
  EXPECT_NE(run.err.find(sims[1].PortPath() + ": no bridge answered; a bridge left in flash mode "
                         "by an interrupted run answers no AT: tovraktool-cli reset --port " +
                         sims[1].PortPath() + " takes it out\n"),
            std::string::npos)
      << run.err;
  // No run was started on it, and its state line says so.
  EXPECT_NE(run.err.find("\n" + sims[1].PortPath() + ": nothing was checked; the flash was not touched\n"),
            std::string::npos)
      << run.err;
  sims[1].Stop();
  const auto silent = sims[1].Transcript();
  EXPECT_EQ(std::count(silent.begin(), silent.end(), "AT AT+FLASH=t"), 0);
}

// A port that does not open fails its row only; the system's reason stands below the
// table after its port, and under --json comes as a note of that port.
TEST_F(WorkshopFastTest, APortThatDoesNotOpenHasItsReasonBelowTheTable) {
  const auto image = clitest::DataImage(2);
  auto sims = SimsFirstHolding(image, 1);
  ASSERT_EQ(sims.size(), 1u);
  const std::string missing = (m_dir / "no-such-port").string();
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain");
    std::vector<std::string> args = {"verify", "--port", sims[0].PortPath(), "--port", missing,
                                     WriteImage(image)};
    if (json) args.insert(args.begin() + 1, "--json");
    const auto run = RunProgram(CliBinary(), args);
    EXPECT_EQ(run.exit_status, 8) << run.err;
    // The table: on stdout, or on stderr under --json.
    const std::string& table = json ? run.err : run.out;
    const std::size_t header = table.find("\nport ");
    ASSERT_NE(header, std::string::npos) << table;
    const std::size_t reason = table.find("\n" + missing + ": tovraktool-cli: ", header);
    EXPECT_NE(reason, std::string::npos) << table;
    EXPECT_EQ(table.find(sims[0].PortPath() + ": tovraktool-cli: ", header), std::string::npos) << table;
    if (!json) continue;
    const auto lines = clitest::JsonLines(run.out);
    const auto notes = clitest::EventsOf(lines, "note", missing);
    ASSERT_FALSE(notes.empty()) << run.out;
    EXPECT_EQ(notes.front()["text"].get<std::string>().rfind("tovraktool-cli: ", 0), 0u) << run.out;
    EXPECT_TRUE(clitest::EventsOf(lines, "note", sims[0].PortPath()).empty()) << run.out;
    // Each event of a run names its port once, first (the table's rows are the
    // command's own events).
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
      const std::size_t port = line.find("\"port\":");
      if (port == std::string::npos || line.rfind("{\"event\":\"port_result\"", 0) == 0) continue;
      EXPECT_EQ(port, 1u) << line;
      EXPECT_EQ(line.find("\"port\":", port + 1), std::string::npos) << line;
    }
  }
}

// An image that a run would refuse is refused once, before any bridge hears a byte.
TEST_F(WorkshopFastTest, ImageRefusedBeforeAnyBridgeIsTouched) {
  const std::string help = "For details: pls read Section 3.3 & Section 6.6 in ConstructionGuide.pdf\n";
  std::vector<std::uint8_t> too_large = clitest::DataImage(2049);
  const std::string fifo = (m_dir / "fifo.rpd").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct Case {
    const char* what;
    std::string image;
    std::string out;
  } cases[] = {
      {"empty", WriteImage({}, "empty.rpd"), "Image is empty: " + (m_dir / "empty.rpd").string() + "\n" + help},
      {"past the flash", WriteImage(too_large, "large.rpd"),
       "Image is larger than the flash (512 KiB): 1 pages would be lost\n" + help},
      {"missing", (m_dir / "missing.rpd").string(),
       "File not found: " + (m_dir / "missing.rpd").string() + "\n" + help},
      {"a folder", m_dir.Path().string(), "File not found: " + m_dir.Path().string() + "\n" + help},
      {"a FIFO", fifo, "File not found: " + fifo + "\n" + help},
  };
  auto sims = clitest::StartSims(m_dir.Path(), 2);
  ASSERT_EQ(sims.size(), 2u);
  for (const Case& c : cases) {
    for (const char* command : {"flash", "verify"}) {
      const auto run = RunProgram(CliBinary(), {command, "--port", sims[0].PortPath(), "--port",
                                                sims[1].PortPath(), c.image});
      EXPECT_EQ(run.exit_status, 2) << c.what << " " << command;
      EXPECT_EQ(run.out, c.out) << c.what << " " << command;
    }
  }
  for (auto& sim : sims) {
    sim.Stop();
    EXPECT_TRUE(sim.Transcript().empty());
  }
  // auto-all checks the image before it probes any adapter.
  const auto run = RunProgram(CliBinary(), {"flash", "--port", "auto-all", cases[2].image});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, cases[2].out);
  EXPECT_EQ(run.err, cases[2].out + "tovraktool-cli: the flash was not touched\n");
}

TEST_F(WorkshopFastTest, PortsNamedTwiceOrAnUnwritableTraceStartNothing) {
  auto sims = clitest::StartSims(m_dir.Path(), 1);
  ASSERT_EQ(sims.size(), 1u);
  const auto image = WriteImage(clitest::DataImage(2));
  const std::string port = sims[0].PortPath();
  const std::string unwritable = (m_dir / "no-such-folder" / "trace.txt").string();
  // A port named twice, or auto-all beside a port, is a usage error; a trace file
  // that cannot be made is a file error.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"flash", "--port", port, "--port", port, image}, 64},
      {{"verify", "--port", port, "--port", port, image}, 64},
      {{"flash", "--port", "auto-all", "--port", port, image}, 64},
      {{"flash", "--trace", unwritable, "--port", port, image}, 2},
      {{"verify", "--trace", unwritable, "--port", port, image}, 2},
      {{"read", "--trace", unwritable, "--port", port, (m_dir / "out.bin").string()}, 2},
      {{"bench", "dump-pages", "--trace", unwritable, "--port", port}, 2},
  };
  for (const auto& c : cases) {
    const auto run = RunProgram(CliBinary(), c.args);
    EXPECT_EQ(run.exit_status, c.status) << c.args[0] << " " << c.args[2];
    EXPECT_NE(run.err, "") << c.args[0] << " " << c.args[2];
  }
  sims[0].Stop();
  EXPECT_TRUE(sims[0].Transcript().empty());
}

}  // namespace
