// `--port auto` against simulated bridges: tovraktool-cli built with a listing of USB
// serial adapters that the test gives (listed_adapters.cpp), so that the outcome never
// depends on what is plugged into this machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/bridge_adapters.h"
#include "engine/serial_link.h"
#include "tests/cli/cli_test_images.h"
#include "tests/support/support.h"

namespace {

using tovrak_test::SimProcess;
using tovrak_test::TempDir;

constexpr int EXIT_PORT = 3;

// The ports of one case, by role: "A" and "B" answer as bridges, "silent" opens and
// never answers, "held" is a bridge another program holds, "missing" is no device. A
// role may carry the USB ids the listing gives it ("B=2341.0043"; a CH340 otherwise).
struct AutoCase {
  const char* what;
  std::vector<std::string> adapters;  // roles, in the order the listing gives them
  std::vector<std::string> command;   // before "--port auto" and the command's operand
  int exit;
  std::vector<std::string> err_lines;  // each with the roles' paths put in for "{role}"
  std::vector<std::string> probed;     // roles that must have received exactly one "AT"
};

void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.what; }

std::size_t AtLines(const SimProcess& sim) {
  const auto lines = sim.Transcript();
  return std::size_t(std::count(lines.begin(), lines.end(), std::string("AT AT")));
}

bool AnyFrame(const SimProcess& sim) {
  for (const std::string& line : sim.Transcript())
    if (line.rfind("FRAME", 0) == 0) return true;
  return false;
}

class AutoPort : public ::testing::TestWithParam<AutoCase> {
 protected:
  void SetUp() override {
    for (const char* role : {"A", "B", "silent", "held"}) {
      auto sim = role == std::string("silent") ? SimProcess::Start(m_dirs[role].Path(), {"--silent"})
                                               : SimProcess::Start(m_dirs[role].Path());
      ASSERT_TRUE(sim) << role;
      m_paths[role] = sim->PortPath();
      m_sims.emplace(role, std::move(*sim));
    }
    m_paths["missing"] = (m_dirs["A"] / "ttyGONE").string();
    m_held = OpenBridgePort(m_paths["held"]);
    ASSERT_NE(m_held, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (m_held != INVALID_HANDLE_VALUE) CloseHandle(m_held);
    ::unsetenv("TOVRAK_TEST_USB_ADAPTERS");
  }

  std::string Fill(std::string text) const {
    for (const auto& [role, path] : m_paths) {
      const std::string key = "{" + role + "}";
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), path);
    }
    return text;
  }

  std::map<std::string, TempDir> m_dirs;
  std::map<std::string, SimProcess> m_sims;
  std::map<std::string, std::string> m_paths;
  HANDLE m_held = INVALID_HANDLE_VALUE;
};

TEST_P(AutoPort, UsesTheOneBridgeThatAnswersOrSaysWhatItTried) {
  const AutoCase& c = GetParam();
  std::string listing;
  for (const std::string& adapter : c.adapters) {
    const std::size_t ids = adapter.find('=');
    listing += (listing.empty() ? "" : ":") + m_paths.at(adapter.substr(0, ids));
    if (ids != std::string::npos) listing += adapter.substr(ids);
  }
  ::setenv("TOVRAK_TEST_USB_ADAPTERS", listing.c_str(), 1);

  TempDir work;
  const std::string image = (work / "image.rpd").string();
  tovrak_test::WriteFileBytes(image, clitest::DataImage(2));
  std::vector<std::string> args = c.command;
  args.insert(args.end(), {"--port", "auto"});
  if (args[0] == "flash" || args[0] == "verify") args.push_back(image);
  if (args[0] == "read") args.push_back((work / "backup.rpd").string());
  const auto run = tovrak_test::RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, args, work.Path());

  EXPECT_EQ(run.exit_status, c.exit) << run.err;
  std::string expected_err;
  for (const std::string& line : c.err_lines) expected_err += Fill(line) + "\n";
  if (c.exit == EXIT_PORT) {
    // The search's lines, then the state: no run touched the flash.
    const std::string state = args[0] == "verify" ? "nothing was checked; the flash was not touched"
                              : args[0] == "read" ? "nothing was saved; the flash was not touched"
                                                  : "the flash was not touched";
    EXPECT_EQ(run.err, expected_err + "tovraktool-cli: " + state + "\n");
    EXPECT_EQ(run.out, "") << "no run starts";
  } else {
    EXPECT_EQ(run.err.substr(0, expected_err.size()), expected_err) << run.err;
  }
  for (const std::string role : {"A", "B", "silent"}) {
    const bool probed = std::find(c.probed.begin(), c.probed.end(), role) != c.probed.end();
    // The probe is one "AT"; the run that follows on the bridge it found greets it again.
    if (c.exit == EXIT_PORT || role != "A") {
      EXPECT_EQ(AtLines(m_sims.at(role)), probed ? 1u : 0u) << role;
      EXPECT_FALSE(AnyFrame(m_sims.at(role))) << role << ": nothing but the probe";
    }
  }
  EXPECT_TRUE(m_sims.at("held").Transcript().empty()) << "a held port is never opened";
}

const char* const TRIED = "tovraktool-cli: --port auto: no bridge answered; tried:";
const char* const TWO = "tovraktool-cli: --port auto: 2 bridges answered, name one with --port; tried:";

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoPort,
    ::testing::Values(
        AutoCase{"OneBridgeAmongOthers", {"missing", "silent", "held", "A"}, {"bench", "dump-pages"}, 0,
                 {"tovraktool-cli: --port auto: the bridge answers on {A}"}, {"silent", "A"}},
        AutoCase{"NoBridgeAnswers", {"silent", "missing", "held"}, {"flash"}, EXIT_PORT,
                 {TRIED, "  {silent}  no answer", "  {missing}  no such device",
                  "  {held}  busy (held by another program)"},
                 {"silent"}},
        AutoCase{"NoAdapter", {}, {"verify"}, EXIT_PORT,
                 {"tovraktool-cli: --port auto: no USB serial adapter found"}, {}},
        // A bridge board's newer chips are probed as the CH340 is (ids in either case);
        // a USB serial device of another kind never gets the break and "AT".
        AutoCase{"NewerChipsAmongOtherDevices", {"B=2341.0043", "silent=10C4.EA70", "A=1a86.55d4"},
                 {"bench", "dump-pages"}, 0,
                 {"tovraktool-cli: --port auto: the bridge answers on {A}"}, {"silent", "A"}},
        AutoCase{"OnlyOtherDevices", {"B=2341.0043", "A=0403.6014"}, {"flash"}, EXIT_PORT,
                 {TRIED,
                  "  {B}  not probed: usb 2341:0043 is no adapter of a bridge board (name it with --port)",
                  "  {A}  not probed: usb 0403:6014 is no adapter of a bridge board (name it with --port)"},
                 {}},
        AutoCase{"TwoBridgesFlash", {"A", "B"}, {"flash"}, EXIT_PORT,
                 {TWO, "  {A}  bridge answers", "  {B}  bridge answers"}, {"A", "B"}},
        AutoCase{"TwoBridgesVerify", {"A", "B"}, {"verify"}, EXIT_PORT,
                 {TWO, "  {A}  bridge answers", "  {B}  bridge answers"}, {"A", "B"}},
        AutoCase{"TwoBridgesRead", {"A", "B"}, {"read"}, EXIT_PORT,
                 {TWO, "  {A}  bridge answers", "  {B}  bridge answers"}, {"A", "B"}},
        AutoCase{"TwoBridgesBench", {"A", "B"}, {"bench", "erase-dump"}, EXIT_PORT,
                 {TWO, "  {A}  bridge answers", "  {B}  bridge answers"}, {"A", "B"}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

namespace {

TEST(BridgeAdapters, AreFoundByTheirUsbIdsInEitherCase) {
  const struct {
    const char* vendor;
    const char* product;
    const char* chip;  // nullptr: no adapter of a bridge board
  } cases[] = {
      {"1a86", "7523", "CH340"},  {"1a86", "5523", "CH341"},  {"1a86", "55d4", "CH9102"},
      {"1A86", "55D4", "CH9102"}, {"10c4", "ea60", "CP210x"}, {"10C4", "EA70", "CP2105"},
      {"0403", "6001", "FT232R"}, {"0403", "6010", "FT2232"}, {"0403", "6015", "FT231X"},
      {"067b", "2303", "PL2303"}, {"067B", "2303", "PL2303"},
      {"0403", "6014", nullptr},  {"2341", "0043", nullptr},  {"1a86", "7522", nullptr},
      {"7523", "1a86", nullptr},  {"1a86", "75230", nullptr}, {"", "", nullptr},
  };
  for (const auto& c : cases) {
    const tovrak::BridgeAdapter* adapter = FindBridgeAdapter(c.vendor, c.product);
    if (c.chip == nullptr) {
      EXPECT_EQ(adapter, nullptr) << c.vendor << ":" << c.product;
    } else {
      ASSERT_NE(adapter, nullptr) << c.vendor << ":" << c.product;
      EXPECT_EQ(adapter->chip, c.chip);
    }
  }
}

// `ports` describes what the listing holds: built-in ports with their COM name, USB
// adapters with their ids; --json gives the same as one object per device.
TEST(PortsListing, DescribesBuiltInPortsAndUsbAdaptersInTextAndJson) {
  ::setenv("TOVRAK_TEST_USB_ADAPTERS",
           "/dev/ttyS0=:/dev/ttyS13=:/dev/ttyS01=:/dev/ttyAMA0=:/dev/ttyUSB4=1a86.55d4:/dev/ttyACM2=2341.0043", 1);
  const auto text = tovrak_test::RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, {"ports"});
  const auto json = tovrak_test::RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, {"ports", "--json"});
  const auto named = tovrak_test::RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY,
                                             {"ports", "--json", "/dev/ttyS0", "/nowhere/tty"});
  ::unsetenv("TOVRAK_TEST_USB_ADAPTERS");
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_EQ(text.out,
            "/dev/ttyS0  built-in serial port (COM1)\n"
            "/dev/ttyS13  built-in serial port (COM14)\n"
            "/dev/ttyS01  built-in serial port\n"
            "/dev/ttyAMA0  built-in serial port\n"
            "/dev/ttyUSB4  usb 1a86:55d4  [offered]\n"
            "/dev/ttyACM2  usb 2341:0043  [offered]\n");
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"path":"/dev/ttyS0","kind":"built-in","offered":false})" "\n"
            R"({"path":"/dev/ttyS13","kind":"built-in","offered":false})" "\n"
            R"({"path":"/dev/ttyS01","kind":"built-in","offered":false})" "\n"
            R"({"path":"/dev/ttyAMA0","kind":"built-in","offered":false})" "\n"
            R"({"path":"/dev/ttyUSB4","kind":"usb","usb_id":"1a86:55d4","bridge_adapter":"CH9102","offered":true})" "\n"
            R"({"path":"/dev/ttyACM2","kind":"usb","usb_id":"2341:0043","bridge_adapter":"","offered":true})" "\n"
            R"({"event":"result","run":"ports","status":0,"result":"ok"})" "\n");
  EXPECT_EQ(named.out,
            R"({"path":"/dev/ttyS0","kind":"built-in","offered":false})" "\n"
            R"({"path":"/nowhere/tty","kind":"unlisted","offered":false})" "\n"
            R"({"event":"result","run":"ports","status":0,"result":"ok"})" "\n");
}

// A machine without serial devices: nothing to list is no failure, nothing that
// answers a probe is.
TEST(PortsListing, NoDeviceAtAll) {
  ::setenv("TOVRAK_TEST_USB_ADAPTERS", "", 1);
  const auto listed = tovrak_test::RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, {"ports"});
  const auto probed = tovrak_test::RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, {"ports", "--probe"});
  ::unsetenv("TOVRAK_TEST_USB_ADAPTERS");
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(listed.out, "no serial devices found\n");
  EXPECT_EQ(probed.exit_status, 3);
  EXPECT_EQ(probed.out, "no serial devices found\n");
}

}  // namespace
