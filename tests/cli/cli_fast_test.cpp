// tovraktool-cli flash on the ways out that end before the erase: the exit status,
// stdout (exactly the log view's final text) and the reason line on stderr.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/constants.h"
#include "engine/platform.h"
#include "tests/cli/cli_test_images.h"
#include "tests/support/support.h"

namespace {

using tovrak_test::CliBinary;
using tovrak_test::RunProgram;

const std::string kBegin = "begin...\n";
const std::string kImageHelp =
    "For details: pls read Section 3.3 & Section 6.6 in ConstructionGuide.pdf\n";
const std::string PORT_HELP =
    "For help: Pls read Section 4.2 & Section 6.5 in ConstructionGuide.pdf\n";

class CliFastTest : public ::testing::Test, protected tovrak_test::ImageFolder {
 protected:
};

TEST_F(CliFastTest, MissingPortIsExplainedOnStderr) {
  const std::string port = (m_dir / "ttyGONE").string();
  const auto run = RunProgram(CliBinary(), {"flash", "--port", port, WriteImage(clitest::DataImage(2))});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.out, kBegin + "Cannot open serial port : " + port + "\n" + PORT_HELP);
  // The run's own lines, the system's reason, and the state the kit was left in.
  EXPECT_EQ(run.err, "Cannot open serial port : " + port + "\n" + PORT_HELP +
                         "tovraktool-cli: cannot open " + port + ": No such file or directory\n"
                         "tovraktool-cli: the flash was not touched\n");
}

// A COM name here stands for a serial port on the board: its reason says which device
// that is and where the adapters' names are found; the run's own lines stay as they are.
TEST_F(CliFastTest, AComNameThatDoesNotOpenNamesItsDeviceAndThePortsCommand) {
  const auto run = RunProgram(CliBinary(), {"flash", "--port", "COM200", WriteImage(clitest::DataImage(2))});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.out, kBegin + "Cannot open serial port : COM200\n" + PORT_HELP);
  EXPECT_NE(run.err.find("tovraktool-cli: cannot open /dev/ttyS199: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" (COM200 names /dev/ttyS199, a serial port on the board, not a USB adapter: "
                         "an adapter has a name of its own, such as /dev/ttyUSB0 or /dev/ttyACM0, "
                         "and tovraktool-cli ports lists them)\n"),
            std::string::npos)
      << run.err;
}

// A device this user may not open: the reason names what gives the right, the package's
// udev rule first. Root opens everything, so as root the run is made as nobody.
TEST_F(CliFastTest, PortWithoutTheRightNamesTheUdevRule) {
  ::chmod(m_dir.Path().c_str(), 0755);
  const std::string port = (m_dir / "ttyLOCKED").string();
  tovrak_test::WriteFileBytes(port, {});
  ::chmod(port.c_str(), 0);
  const std::string image = WriteImage(clitest::DataImage(2));
  ::chmod(image.c_str(), 0644);
  const auto run = tovrak_test::RunWithoutRoot(CliBinary(), {"flash", "--port", port, image}, m_dir.Path());
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_NE(run.err.find("\ntovraktool-cli: cannot open " + port + ": Permission denied ("),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("/lib/udev/rules.d/60-tovraktool.rules"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("'dialout' group"), std::string::npos) << run.err;
}

TEST_F(CliFastTest, BusyPortIsExplainedOnStderr) {
  auto sim = tovrak_test::SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const HANDLE holder = platform::OpenExclusive(sim->PortPath());
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto run =
      RunProgram(CliBinary(), {"flash", "--port", sim->PortPath(), WriteImage(clitest::DataImage(2))});
  platform::ClosePort(holder);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_NE(run.err.find("held by another program"), std::string::npos) << run.err;
  EXPECT_TRUE(sim->Transcript().empty());
}

TEST_F(CliFastTest, PortHeldByAProgramWithoutALockIsBusyAndTheProgramIsNamed) {
  auto sim = tovrak_test::SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  auto holder = tovrak_test::HoldDeviceOpen(sim->PortPath());
  ASSERT_TRUE(holder);
  const auto run =
      RunProgram(CliBinary(), {"flash", "--port", sim->PortPath(), WriteImage(clitest::DataImage(2))});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.out, kBegin + "Cannot open serial port : " + sim->PortPath() + "\n" + PORT_HELP);
  EXPECT_NE(run.err.find("held by another program: sleep (pid " + std::to_string(holder->Pid()) + ")"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(sim->Transcript().empty());  // nothing reached the line
}

TEST_F(CliFastTest, WithoutPortOptionTheSettingsFileNamesThePort) {
  const std::string image = WriteImage(clitest::DataImage(2));
  // No settings file: the sentinel name stands in the message.
  auto run = RunProgram(CliBinary(), {"flash", image}, m_dir.Path());
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.out, kBegin + "Cannot open serial port : COM?\n" + PORT_HELP);

  const std::string remembered = (m_dir / "ttyREMEMBERED").string();
  tovrak_test::WriteFileBytes(m_dir / "tovraktool.ini",
                              std::vector<std::uint8_t>(remembered.begin(), remembered.end()));
  {
    auto ini = tovrak_test::ReadFileBytes(m_dir / "tovraktool.ini");
    ini.push_back('\r');
    ini.push_back('\n');
    tovrak_test::WriteFileBytes(m_dir / "tovraktool.ini", ini);
  }
  run = RunProgram(CliBinary(), {"flash", image}, m_dir.Path());
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.out, kBegin + "Cannot open serial port : " + remembered + "\n" + PORT_HELP);
}

TEST_F(CliFastTest, ImageThatCannotBeOpened) {
  const std::string image = (m_dir / "missing.rpd").string();
  const auto run = RunProgram(CliBinary(), {"flash", "--port", "ttyUNUSED", image});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, kBegin + "File not found: " + image + "\n" + kImageHelp);
}

// "empty" is what the image path reads before a choice; a file of that name is still an
// image like any other: missing here, so each command says it cannot open it.
TEST_F(CliFastTest, AnImageNamedEmptyIsAFileNotTheLackOfAChoice) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"flash", "--port", "ttyUNUSED", "empty"}, kBegin + "File not found: empty\n" + kImageHelp},
      {{"verify", "--port", "ttyUNUSED", "empty"},
       "verify...\nFile not found: empty\n" + kImageHelp},
      {{"bench", "compare", "--port", "ttyUNUSED", "empty"}, "File not found: empty\n"},
  };
  for (const auto& [args, out] : cases) {
    SCOPED_TRACE(args[0]);
    const auto run = RunProgram(CliBinary(), args, m_dir.Path());
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, out);
  }
}

// reset on a bridge in AT mode (its closing frame then meets an AT line), on a silent
// one and on a port that does not open.
TEST_F(CliFastTest, ResetSaysWhetherTheBridgeAnswers) {
  struct Case {
    const char* what;
    std::vector<std::string> sim_args;  // empty name: no bridge at all
    bool sim = true;
    int exit_status;
  };
  const Case cases[] = {{"bridge in AT mode", {}, true, 0},
                        {"silent bridge", {"--silent"}, true, 3},
                        {"no such port", {}, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tovrak_test::TempDir dir;
    std::optional<tovrak_test::SimProcess> sim;
    std::string port = (dir / "ttyGONE").string();
    if (c.sim) {
      sim = tovrak_test::SimProcess::Start(dir.Path(), c.sim_args);
      ASSERT_TRUE(sim);
      port = sim->PortPath();
    }
    const auto run = RunProgram(CliBinary(), {"reset", "--port", port});
    EXPECT_EQ(run.exit_status, c.exit_status);
    const std::string expected =
        !c.sim ? "Cannot open serial port : " + port + "\n" + PORT_HELP
        : c.exit_status == 0
            ? "The bridge answers on serial port : " + port + "\n"
            : "Cannot find WeMOS on serial port : " + port + "\n" +
                  "For help: Pls read Section 4.2 & Section 6.6 in ConstructionGuide.pdf\n";
    EXPECT_EQ(run.out, expected);
    if (sim) {
      sim->Stop();
      // In AT mode the fill, the closing frame and the "AT" after it make one line.
      std::string line = "AT ";
      for (std::size_t i = 0; i < tovrak::LINE_FILL_BYTES; ++i) line += "\\xFF";
      EXPECT_EQ(sim->Transcript().front(), line + "\\x90\\x91\\x02\\x03\\x04\\x05\\x06\\x07AT");
    }
  }
}

// A file that is no raw programming data is refused by every command that takes an
// image, before any port is opened (the port here does not exist), and the several-ports
// run refuses it once for all.
TEST_F(CliFastTest, AnImageThatIsNotRecognisedIsRefusedBeforeAnyPort) {
  const std::string zip = WriteImage({'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0}, "firmware.zip");
  const std::string refused =
      "firmware.zip does not look like raw programming data (.rpd) for this kit.\n"
      "It looks like a ZIP archive.\n" + kImageHelp;
  const std::string hint = "tovraktool-cli: --any-image writes or checks it all the same\n";
  const std::string untouched = "tovraktool-cli: the flash was not touched\n";
  const std::string unchecked = "tovraktool-cli: nothing was checked; the flash was not touched\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {"flash", {"flash", "--port", "ttyUNUSED", zip}, kBegin + refused, refused + hint + untouched},
      {"verify", {"verify", "--port", "ttyUNUSED", zip}, "verify...\n" + refused,
       refused + hint + unchecked},
      {"flash on several ports", {"flash", "--port", "ttyUNUSED0", "--port", "ttyUNUSED1", zip},
       refused, refused + untouched},
      {"verify on several ports", {"verify", "--port", "ttyUNUSED0", "--port", "ttyUNUSED1", zip},
       refused, refused + unchecked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = RunProgram(CliBinary(), c.args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  // --any-image lets it through to the port, which then is missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"flash", "--any-image", "--port", "ttyUNUSED", zip},
        std::vector<std::string>{"verify", "--any-image", "--port", "ttyUNUSED", zip},
        std::vector<std::string>{"flash", "--any-image", "--port", "ttyUNUSED0", "--port",
                                 "ttyUNUSED1", zip}}) {
    SCOPED_TRACE(args.size());
    const auto run = RunProgram(CliBinary(), args);
    EXPECT_NE(run.exit_status, 2) << run.out << run.err;
    EXPECT_EQ(run.out.find("does not look like"), std::string::npos) << run.out;
  }
}

TEST_F(CliFastTest, RealImageForALargerFlashIsRefused) {
  const auto image = tovrak_test::RealFixture("cyclone4-epcs16-c.rpd");
  if (!image) GTEST_SKIP() << "real image cyclone4-epcs16-c.rpd is missing";
  const auto run = RunProgram(CliBinary(), {"flash", "--port", "ttyUNUSED", image->string()});
  EXPECT_EQ(run.exit_status, 2);
  // 4655 full pages and a partial one, all with data: pages 2048 to 4655 do not fit.
  EXPECT_EQ(run.out,
            kBegin + "Image is larger than the flash (512 KiB): 2608 pages would be lost\n" + kImageHelp);
}

}  // namespace
