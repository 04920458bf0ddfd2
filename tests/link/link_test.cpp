// The serial link over a real pseudo-terminal, with the test playing the bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "engine/frames.h"
#include "engine/platform/devices.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
#include "engine/platform/serial.h"
#include "engine/platform/windows_names.h"
#include "engine/serial_link.h"
#include "pty_pair.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using namespace std::chrono_literals;
using tovrak_test::Bytes;
using tovrak_test::PtyPair;
using tovrak_test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<std::uint8_t> AllByteValues() {
  std::vector<std::uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

// Each test gets a fresh pair with the slave opened through the link.
class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pty.Ok());
    m_port = OpenBridgePort(m_pty.SlavePath());
    ASSERT_NE(m_port, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(m_port); }
  // The open slave as a run hands it to the link.
  BridgeLink Link() const { return {.port = m_port, .timing = m_timing}; }
  PtyPair m_pty;
  HANDLE m_port = INVALID_HANDLE_VALUE;
  LinkTiming m_timing = LinkTiming::Responsive;
};

// ---- Port names ----------------------------------------------------------------------

TEST(DevicePathForPortName, MapsOperatorNamesToDevices) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM1", "/dev/ttyS0"},       {"COM3", "/dev/ttyS2"},       {"COM19", "/dev/ttyS18"},
      {"COM0", "/dev/COM0"},        {"COMx", "/dev/COMx"},        {"COM+1", "/dev/COM+1"},
      {"COM", "/dev/COM"},          {"COM1x", "/dev/COM1x"},      {"ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/pts/7", "/dev/pts/7"}, {"./bridge", "./bridge"},     {"", "/dev/"},
      {"COM99999999999999999999", "/dev/COM99999999999999999999"},
      {"com1", "/dev/ttyS0"},       {"Com12", "/dev/ttyS11"},     {"comx", "/dev/comx"},
      // The colon of the old device syntax after a COM name only.
      {"COM7:", "/dev/ttyS6"},      {"com12:", "/dev/ttyS11"},    {"COM:", "/dev/COM:"},
      {"COM7::", "/dev/COM7::"},    {"COMx:", "/dev/COMx:"},      {"ttyUSB0:", "/dev/ttyUSB0:"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(platform::DevicePathForPortName(name), path) << name;
}

// COMn stands for another device here: the port list and the reason of a failed open
// say which one, and where an adapter's name is found; other names get no word.
TEST(ComNameDevice, NamesTheTtySOfAComNameAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM3", "/dev/ttyS2"}, {"com1", "/dev/ttyS0"}, {"Com12", "/dev/ttyS11"}, {"COM0", ""},
      {"COMx", ""},           {"COM", ""},            {"ttyS2", ""},            {"/dev/ttyS2", ""},
      {"CON1", ""},           {"", ""},
  };
  for (const auto& [name, device] : cases) {
    EXPECT_EQ(platform::ComNameDevice(name), device) << name;
    EXPECT_EQ(platform::PortNameHint(name).empty(), *device == '\0') << name;
  }
}

TEST(PortOpenFailureReason, AComNameThatDoesNotOpenSaysWhichDeviceItIsAndWhereAdaptersAreListed) {
  // A slot far above what a board has: absent on any machine the tests run on.
  const std::string com = PortOpenFailureReason("COM200");
  EXPECT_TRUE(com.starts_with("cannot open /dev/ttyS199: ")) << com;
  EXPECT_NE(com.find("(COM200 names /dev/ttyS199, a serial port on the board, not a USB adapter"),
            std::string::npos) << com;
  EXPECT_NE(com.find("tovraktool-cli ports"), std::string::npos) << com;
  const std::string path = PortOpenFailureReason("/dev/ttyS199");
  EXPECT_EQ(path.find("tovraktool-cli ports"), std::string::npos) << path;
  EXPECT_TRUE(com.starts_with(path)) << path;  // the system's own reason stays first
}

// ---- File names as Windows reads them ---------------------------------------------------

// The names that stand for a device in every folder of a Windows machine, with the
// device they name; every other name is a file's.
TEST(WindowsNames, NamesOfDevicesInEveryFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"NUL", "NUL"},           {"nul", "NUL"},             {"CON.txt", "CON"},
      {"COM1.rpd", "COM1"},     {"com9", "COM9"},           {"LPT1.tar.gz", "LPT1"},
      {"Aux", "AUX"},           {"prn.", "PRN"},            {"CON .txt", "CON"},
      {"NUL. ", "NUL"},         {"C:\\backups\\COM1.rpd", "COM1"},
      {"backups/nul.rpd", "NUL"}, {"C:con", "CON"},
      // Files' names.
      {"COM0.rpd", ""},         {"COM10", ""},              {"LPT", ""},
      {"console.txt", ""},      {"NULL", ""},               {"xNUL", ""},
      {"NUL\\backup.rpd", ""}, {"nul/backup.rpd", ""},     {".nul", ""},
      {"", ""},                 {"CONx.txt", ""},           {"COM1x.rpd", ""},
  };
  for (const auto& [name, device] : cases) EXPECT_EQ(platform::WindowsDeviceName(name), device) << name;
}

// The dots and blanks at the end of a name's last part go; the rest stays as given.
TEST(WindowsNames, TheNameAsWindowsStoresIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"backup.rpd.", "backup.rpd"},   {"backup.rpd ", "backup.rpd"},
      {"backup.rpd. . ", "backup.rpd"}, {"dir. \\backup.rpd", "dir. \\backup.rpd"},
      {"C:\\x\\b .rpd", "C:\\x\\b .rpd"}, {"..", ".."}, {"dir/..", "dir/.."},
      {" ", " "},                      {"C:", "C:"},               {"", ""},
  };
  for (const auto& [name, stored] : cases) EXPECT_EQ(platform::WindowsStoredPath(name), stored) << name;
}

// On POSIX every name is a file's, and stored as given.
TEST(WindowsNames, ThisSystemKeepsEveryName) {
  for (const char* name : {"NUL", "COM1.rpd", "backup.rpd."}) {
    EXPECT_EQ(platform::DeviceNameOf(name), "") << name;
    EXPECT_EQ(platform::StoredPath(name), name) << name;
  }
}

// The adapters offered for a bridge: devices on USB, never a Bluetooth port (whose driver
// may give it ids) nor a port without USB behind it.
TEST(UsbSerialAdapters, OffersTheUsbDevicesOnly) {
  const auto device = [](const char* path, const char* vendor, bool bluetooth) {
    platform::SerialDeviceInfo info;
    info.path = path;
    info.vendor_id = vendor;
    info.product_id = *vendor ? "0268" : "";
    info.bluetooth = bluetooth;
    return info;
  };
  const platform::SerialDeviceInfo usb = device("COM3", "1a86", false);
  const platform::SerialDeviceInfo bluetooth = device("COM40", "005d", true);
  const platform::SerialDeviceInfo built_in = device("COM1", "", false);
  const std::vector<platform::SerialDeviceInfo> offered =
      platform::UsbSerialAdapters({built_in, bluetooth, usb});
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].path, "COM3");
}

// ---- Opening -------------------------------------------------------------------------

TEST(OpenBridgePort, FailsForWhatIsNoUsableTerminalAndLeavesNothingOpen) {
  tovrak_test::TempDir dir;
  tovrak_test::WriteFileBytes(dir / "image.rpd", {1, 2, 3});
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string cases[] = {
      "/dev/ttyDoesNotExist0",  // no such device
      "ttyDoesNotExist0",       // bare name under /dev
      (dir / "image.rpd").string(),  // regular file: opens, refuses the line settings
      "/dev/null",              // character device that is no terminal
      dir.Path().string(),      // directory
      fifo,                     // FIFO without a writer: must not hang
      std::string(4096, 'a'),   // overlong path
      std::string("/dev/null\0x", 11),  // zero byte inside the name
  };
  for (const std::string& name : cases) {
    const std::size_t before = OpenDescriptors();
    const auto start = Clock::now();
    int error = 0;
    EXPECT_EQ(OpenBridgePort(name, &error), INVALID_HANDLE_VALUE) << name.substr(0, 60);
    EXPECT_NE(error, 0) << name.substr(0, 60);
    EXPECT_EQ(OpenDescriptors(), before) << name.substr(0, 60);
    EXPECT_LT(MsSince(start), 2000) << name.substr(0, 60);
  }
}

TEST(OpenBridgePort, APortIsHeldByOneOpenerAtATime) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  const HANDLE first = OpenBridgePort(pty.SlavePath());
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  const std::size_t before = OpenDescriptors();
  EXPECT_EQ(OpenBridgePort(pty.SlavePath()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenDescriptors(), before);
  CloseHandle(first);
  const HANDLE again = OpenBridgePort(pty.SlavePath());
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  EXPECT_EQ(OpenDescriptors(), before - 1);
}

// The reasons the front ends print come from the error codes of real failed opens; a
// refused right cannot be provoked for root, so its codes are taken as they are.
TEST(OpenBridgePort, FailedOpensReadAsTheirReasons) {
  using platform::OpenFailure;
  int code = 0;
  EXPECT_EQ(OpenBridgePort("/dev/ttyDoesNotExist0", &code), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::ClassifyOpenError(code), OpenFailure::Missing) << code;

  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  const HANDLE held = OpenBridgePort(pty.SlavePath());
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenBridgePort(pty.SlavePath(), &code), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::ClassifyOpenError(code), OpenFailure::Busy) << code;
  CloseHandle(held);

  EXPECT_EQ(platform::ClassifyOpenError(EACCES), OpenFailure::NoPermission);
  EXPECT_EQ(platform::ClassifyOpenError(EPERM), OpenFailure::NoPermission);
  EXPECT_EQ(platform::ClassifyOpenError(EIO), OpenFailure::Other);
  EXPECT_FALSE(platform::ErrorText(EACCES).empty());
}

// TIOCEXCL binds only users without CAP_SYS_ADMIN, so the hold and its release are
// checked once more in a child that gave up root.
TEST(OpenBridgePort, AnUnprivilegedUserCanOpenThePortAgainAfterClosingIt) {
  if (geteuid() != 0) GTEST_SKIP() << "already unprivileged: covered by the test above";
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0666), 0);
  constexpr uid_t kNobody = 65534;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
    const HANDLE first = OpenBridgePort(pty.SlavePath());
    if (first == INVALID_HANDLE_VALUE) _exit(11);
    if (OpenBridgePort(pty.SlavePath()) != INVALID_HANDLE_VALUE) _exit(12);
    CloseHandle(first);
    const HANDLE again = OpenBridgePort(pty.SlavePath());
    if (again == INVALID_HANDLE_VALUE) _exit(13);
    CloseHandle(again);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: cannot drop root, 11: first open, 12: second open, 13: open after close";
}

TEST(OpenBridgePort, StartsWithAnEmptyInputQueue) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  // Bytes that wait on the line before a run begins are not part of its replies.
  const HANDLE first = OpenBridgePort(pty.SlavePath());
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(pty.Send("stale"));
  std::this_thread::sleep_for(20ms);
  CloseHandle(first);
  const HANDLE port = OpenBridgePort(pty.SlavePath());
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  std::uint8_t buffer[16];
  EXPECT_EQ(PortReadOnce(BridgeLink{port}, buffer, 15), 0u);
  CloseHandle(port);
}

// What an earlier program may have left on the line: a console's settings, with
// hardware flow control on. A watcher opened before the link (it takes no lock, and
// TIOCEXCL keeps out only later opens) reads the settings while the port is held and
// after it was closed.
TEST(OpenBridgePort, ClearsFlowControlKeepsHupclAndPutsTheSettingsBackAtClose) {
  for (const bool hupcl : {true, false}) {
    SCOPED_TRACE(hupcl ? "HUPCL set" : "HUPCL clear");
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const int watcher = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    termios console{};
    ASSERT_EQ(tcgetattr(watcher, &console), 0);
    console.c_lflag |= ICANON | ECHO | ISIG;
    console.c_iflag |= ICRNL | IXON;
    console.c_oflag |= OPOST;
    console.c_cflag |= CRTSCTS;
    console.c_cflag = hupcl ? (console.c_cflag | HUPCL) : (console.c_cflag & ~tcflag_t(HUPCL));
    cfsetispeed(&console, B9600);
    cfsetospeed(&console, B9600);
    ASSERT_EQ(tcsetattr(watcher, TCSANOW, &console), 0);
    ASSERT_EQ(tcgetattr(watcher, &console), 0);  // as the device took them

    const HANDLE port = OpenBridgePort(pty.SlavePath());
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    termios held{};
    ASSERT_EQ(tcgetattr(watcher, &held), 0);
    EXPECT_EQ(held.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(held.c_cflag & HUPCL, console.c_cflag & HUPCL);
    EXPECT_EQ(held.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(cfgetospeed(&held), speed_t(B115200));

    CloseHandle(port);
    termios after{};
    ASSERT_EQ(tcgetattr(watcher, &after), 0);
    EXPECT_EQ(after.c_iflag, console.c_iflag);
    EXPECT_EQ(after.c_oflag, console.c_oflag);
    EXPECT_EQ(after.c_cflag, console.c_cflag);
    EXPECT_EQ(after.c_lflag, console.c_lflag);
    EXPECT_EQ(cfgetispeed(&after), speed_t(B9600));
    EXPECT_EQ(cfgetospeed(&after), speed_t(B9600));
    EXPECT_EQ(after.c_cc[VMIN], console.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], console.c_cc[VTIME]);
    close(watcher);
  }
}

// ---- Raw 8-bit line -------------------------------------------------------------------

TEST_F(LinkTest, EveryByteValuePassesUnchangedBothWays) {
  // Twice over, so that CR LF, XON/XOFF, ^C, ^D, ^Z, DEL and 0xFF pairs all occur in
  // runs as well as alone.
  std::vector<std::uint8_t> all = AllByteValues();
  all.insert(all.end(), all.rbegin(), all.rend());

  ASSERT_TRUE(PortWrite(Link(), all.data(), all.size()));
  EXPECT_EQ(m_pty.Receive(all.size()), all);

  ASSERT_TRUE(m_pty.Send(all));
  std::vector<std::uint8_t> got(all.size(), 0);
  EXPECT_EQ(PortReadPatient(Link(), got.data(), got.size()), all.size());
  EXPECT_EQ(got, all);
  // Nothing was echoed back towards the bridge.
  EXPECT_TRUE(m_pty.Receive(1, 50ms).empty());
}

// ---- Single reads ---------------------------------------------------------------------

TEST_F(LinkTest, PortReadOnceEndsTheStringAtTheCount) {
  std::uint8_t buffer[11];
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  EXPECT_EQ(PortReadOnce(Link(), buffer, 10), 0u);  // nothing there
  EXPECT_EQ(buffer[0], 0);

  ASSERT_TRUE(m_pty.Send("abc"));
  std::this_thread::sleep_for(20ms);
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  EXPECT_EQ(PortReadOnce(Link(), buffer, 0), 0u);  // count 0 takes nothing
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0xEE);

  EXPECT_EQ(PortReadOnce(Link(), buffer, 10), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "abc");
}

TEST_F(LinkTest, PortReadOnceEndsWhenTheLineFallsQuietAfterAFirstByte) {
  // The second part comes long after the line fell quiet, so that a read held up on a
  // loaded machine still ends between the two.
  ScriptedPeer peer(m_pty, 0, {{0ms, Bytes("first")}, {300ms, Bytes("second")}});
  std::this_thread::sleep_for(10ms);
  std::uint8_t buffer[101];
  EXPECT_EQ(PortReadOnce(Link(), buffer, 100), 5u);
  peer.Join();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(PortReadOnce(Link(), buffer, 100), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "second");
}

// ---- AT exchange ----------------------------------------------------------------------

struct ExchangeCase {
  const char* name;
  std::vector<std::uint8_t> answer;
  std::string reply;
};

class AtExchangeTest : public LinkTest, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(AtExchangeTest, MasksEveryByteBelowDigitZero) {
  const ExchangeCase& c = GetParam();
  ScriptedPeer peer(m_pty, 4, {{5ms, c.answer}});
  const auto start = Clock::now();
  EXPECT_EQ(AtExchange(Link(), AT_PING, 4), c.reply);
  const auto elapsed = MsSince(start);
  EXPECT_GE(elapsed, AT_REPLY_PAUSE_MS);
  EXPECT_LT(elapsed, 1000);
  EXPECT_EQ(peer.Join(), Bytes("AT\r\n"));  // no CR/LF translation on the way out
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AtExchangeTest,
    testing::Values(
        ExchangeCase{"EchoThenOk", {'A', 'T', 13, 13, 10, 13, 10, 'O', 'K', 13, 10}, "AT.....OK.."},
        ExchangeCase{"Silent", {}, ""},
        ExchangeCase{"Punctuation", Bytes("\r\n \"+,-/."), "........."},
        ExchangeCase{"KeptCharacters", Bytes("09:=?AZaz"), "09:=?AZaz"},
        ExchangeCase{"HighBytesKeptZeroMasked", {0x80, 0x00, 0xFF, 0x2F, 0x30, 0xC3}, "\x80.\xFF.0\xC3"}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

TEST_F(LinkTest, AtExchangeTakesAtMostAHundredBytesAndLeavesTheRestQueued) {
  std::vector<std::uint8_t> answer(150);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = std::uint8_t(0x20 + i % 40);
  ScriptedPeer peer(m_pty, 4, {{0ms, answer}});
  const std::string reply = AtExchange(Link(), AT_PING, 4);
  ASSERT_EQ(reply.size(), AT_REPLY_MAX);
  for (std::size_t i = 0; i < reply.size(); ++i)
    ASSERT_EQ(reply[i], answer[i] < 0x30 ? '.' : char(answer[i])) << i;
  peer.Join();
  std::uint8_t rest[101];
  ASSERT_EQ(PortReadOnce(Link(), rest, 100), 50u);
  EXPECT_TRUE(std::equal(rest, rest + 50, answer.begin() + 100));
}

TEST_F(LinkTest, AtExchangeSendsBinaryCommandsByCount) {
  std::uint8_t frame[FRAME_SIZE];
  EncodeFrame(frame, OP_LEAVE, 8, 255, 0);
  ScriptedPeer peer(m_pty, FRAME_SIZE, {});
  EXPECT_EQ(AtExchange(Link(), frame, FRAME_SIZE), "");
  EXPECT_EQ(peer.Join(), std::vector<std::uint8_t>(frame, frame + FRAME_SIZE));
}

// ---- Patient reads, in both timings ---------------------------------------------------

class PatientReadTest : public LinkTest, public testing::WithParamInterface<LinkTiming> {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    m_timing = GetParam();
  }
  bool Strict() const { return GetParam() == LinkTiming::Strict; }
};

TEST_P(PatientReadTest, GathersAReplyThatComesInTwoParts) {
  ScriptedPeer peer(m_pty, 0, {{0ms, Bytes("pa")}, {50ms, Bytes("ss")}});
  std::uint8_t buffer[4] = {};
  const auto start = Clock::now();
  EXPECT_EQ(PortReadPatient(Link(), buffer, 4), 4u);
  const auto elapsed = MsSince(start);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "pass");
  if (Strict()) {
    EXPECT_GE(elapsed, PATIENT_READ_PAUSE_MS);  // the first pause slept in full
    EXPECT_LT(elapsed, 2 * PATIENT_READ_PAUSE_MS + 50);  // ended after the second attempt
  } else {
    EXPECT_GE(elapsed, 45);
    EXPECT_LT(elapsed, PATIENT_READ_PAUSE_MS - 5);  // taken as soon as it was there
  }
}

TEST_P(PatientReadTest, TakesNoMoreThanAskedFor) {
  ASSERT_TRUE(m_pty.Send("pass\r\n"));
  std::this_thread::sleep_for(20ms);
  std::uint8_t buffer[8] = {};
  const auto start = Clock::now();
  EXPECT_EQ(PortReadPatient(Link(), buffer, 4), 4u);
  EXPECT_LT(MsSince(start), 50);  // complete at the first attempt: no pause at all
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "pass");
  std::uint8_t rest[8];
  ASSERT_EQ(PortReadOnce(Link(), rest, 7), 2u);
  EXPECT_EQ(rest[0], '\r');
  EXPECT_EQ(rest[1], '\n');
}

TEST_P(PatientReadTest, AnIncompleteReplyGetsAllTenAttemptsAndPauses) {
  std::vector<std::uint8_t> part(200);
  std::iota(part.begin(), part.end(), 0);
  ScriptedPeer peer(m_pty, 0, {{0ms, part}});
  std::vector<std::uint8_t> buffer(256, 0xEE);
  const auto start = Clock::now();
  EXPECT_EQ(PortReadPatient(Link(), buffer.data(), 256), 200u);
  const auto elapsed = MsSince(start);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), buffer.begin()));
  EXPECT_EQ(buffer[200], 0xEE);  // no zero byte added
  EXPECT_GE(elapsed, PATIENT_READ_ATTEMPTS * PATIENT_READ_PAUSE_MS);
  EXPECT_LT(elapsed, 6000);
}

TEST_P(PatientReadTest, ASilentBridgeGivesZeroAfterAboutOneSecond) {
  std::uint8_t buffer[4];
  const auto start = Clock::now();
  EXPECT_EQ(PortReadPatient(Link(), buffer, 4), 0u);
  const auto elapsed = MsSince(start);
  EXPECT_GE(elapsed, PATIENT_READ_ATTEMPTS * PATIENT_READ_PAUSE_MS);
  EXPECT_LT(elapsed, 3000);
}

TEST_P(PatientReadTest, AHungUpLineEndsLikeASilentOne) {
  m_pty.CloseMaster();
  std::uint8_t buffer[4];
  const auto start = Clock::now();
  const std::clock_t cpu = std::clock();
  EXPECT_EQ(PortReadPatient(Link(), buffer, 4), 0u);
  EXPECT_LT(MsSince(start), 3000);
  // The pauses are spent waiting, not spinning on a line that is always "ready".
  EXPECT_LT(double(std::clock() - cpu) / CLOCKS_PER_SEC, 0.5);
  EXPECT_EQ(AtExchange(Link(), AT_PING, 4), "");
  EXPECT_FALSE(PortWrite(Link(), buffer, 4));
}

// A line that is quiet, or has bytes waiting, is there; one whose other side went away (a
// pulled adapter) is gone, and stays so.
TEST_F(LinkTest, LineGoneOnlyOnceTheOtherSideHasGone) {
  EXPECT_FALSE(platform::LineGone(m_port));
  ASSERT_TRUE(m_pty.Send("AT"));
  ASSERT_TRUE(platform::WaitForInput(m_port, 2, 1000));
  EXPECT_FALSE(platform::LineGone(m_port));
  m_pty.CloseMaster();
  EXPECT_TRUE(platform::LineGone(m_port));
  EXPECT_TRUE(platform::LineGone(m_port));
}

// What waits is read (into the trace) and dropped: the next read starts with what comes
// after it.
TEST_F(LinkTest, DropInputTakesWhatWaits) {
  ASSERT_TRUE(m_pty.Send("AT\r\r\n\r\nOK\r\n"));
  ASSERT_TRUE(platform::WaitForInput(m_port, 11, 1000));
  DropInput(Link());
  EXPECT_EQ(platform::InputQueued(m_port), 0u);
  ASSERT_TRUE(m_pty.Send("pass"));
  std::uint8_t reply[4];
  ASSERT_EQ(PortReadPatient(Link(), reply, 4), 4u);
  EXPECT_EQ(std::string(reply, reply + 4), "pass");
}

INSTANTIATE_TEST_SUITE_P(Timings, PatientReadTest,
                         testing::Values(LinkTiming::Responsive, LinkTiming::Strict),
                         [](const testing::TestParamInfo<LinkTiming>& info) {
                           return info.param == LinkTiming::Strict ? "Strict" : "Responsive";
                         });

// ---- One page, against a scripted bridge -----------------------------------------------

struct AckCase {
  const char* name;
  std::vector<ScriptedPeer::Chunk> answer;
  bool passed;
  std::string reply_bytes;  // what bytes 0..3 of the buffer hold afterwards
};

class ProgramPageTest : public LinkTest, public testing::WithParamInterface<AckCase> {};

TEST_P(ProgramPageTest, SendsFrameAndBlockAndJudgesTheAcknowledgement) {
  const AckCase& c = GetParam();
  std::vector<std::uint8_t> buffer(PAGE_BUFFER_SIZE);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::uint8_t(i * 7 + 3);
  const std::vector<std::uint8_t> original = buffer;

  ScriptedPeer peer(m_pty, FRAME_SIZE + PAGE_BLOCK_SIZE, c.answer);
  EXPECT_EQ(ProgramPage(Link(), buffer.data(), 3, 17), c.passed);
  const std::vector<std::uint8_t>& sent = peer.Join();

  const std::uint8_t frame[] = {0x00, 0x21, 0x02, 0x33, 0x14, 0x15, 0x06, 0x07};
  std::vector<std::uint8_t> expected(FRAME_SIZE + PAGE_BLOCK_SIZE);
  std::copy(std::begin(frame), std::end(frame), expected.begin());
  std::copy(original.begin(), original.begin() + PAGE_BYTES, expected.begin() + FRAME_SIZE);
  std::copy(std::begin(PAGE_TRAILER), std::end(PAGE_TRAILER),
            expected.begin() + FRAME_SIZE + PAGE_BYTES);
  EXPECT_EQ(sent, expected);

  std::string head(reinterpret_cast<const char*>(buffer.data()), c.reply_bytes.size());
  EXPECT_EQ(head, c.reply_bytes);
  for (std::size_t i = c.reply_bytes.size(); i < PAGE_BYTES; ++i)
    ASSERT_EQ(buffer[i], original[i]) << "byte " << i;
  EXPECT_TRUE(std::equal(buffer.begin() + 256, buffer.begin() + 260, PAGE_TRAILER));
}

INSTANTIATE_TEST_SUITE_P(
    Acknowledgements, ProgramPageTest,
    testing::Values(AckCase{"Pass", {{0ms, Bytes("pass")}}, true, "pass"},
                    AckCase{"PassInTwoHalves", {{0ms, Bytes("pa")}, {50ms, Bytes("ss")}}, true, "pass"},
                    AckCase{"CapitalLetters", {{0ms, Bytes("PASS")}}, false, "PASS"},
                    AckCase{"ThreeLetters", {{0ms, Bytes("pas")}}, false, "pas"},
                    AckCase{"Fail", {{0ms, Bytes("fail")}}, false, "fail"},
                    AckCase{"Silent", {}, false, ""}),
    [](const testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

}  // namespace
