// The line's controls beside its bytes: the modem lines and the request for low latency
// on a pseudo-terminal (which has neither), the adapter's latency timer read from a
// sysfs tree laid out in a folder, and the wake-ups a paced page costs a read.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/posix/latency_timer.h"
#include "engine/platform/serial.h"
#include "engine/serial_link.h"
#include "pty_pair.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using tovrak_test::Bytes;
using tovrak_test::PtyPair;

// The port answers in both directions.
void ExpectBytesPassBothWays(PtyPair& pty, HANDLE port) {
  const std::vector<std::uint8_t> out = Bytes("AT\r\n");
  ASSERT_TRUE(platform::WriteWithTimeout(port, out.data(), out.size()));
  EXPECT_EQ(pty.Receive(out.size()), out);
  ASSERT_TRUE(pty.Send("OK"));
  ASSERT_TRUE(platform::WaitForInput(port, 2, 1000));
  std::uint8_t reply[2] = {};
  EXPECT_EQ(platform::ReadWithTimeouts(port, reply, 2), 2u);
  EXPECT_EQ(std::string(reply, reply + 2), "OK");
}

// ---- Modem lines and low latency on a pseudo-terminal --------------------------------

TEST(LineControls, APseudoTerminalRefusesBothAndStaysUsableThroughClose) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  const HANDLE port = OpenBridgePort(pty.SlavePath());
  ASSERT_NE(port, INVALID_HANDLE_VALUE);

  for (const auto& [dtr, rts] : {std::pair{true, true}, {false, true}, {true, false}, {false, false}})
    EXPECT_FALSE(platform::SetModemLines(port, dtr, rts)) << dtr << rts;
  const platform::LineLatency latency = platform::LowerLatency(port, pty.SlavePath());
  EXPECT_FALSE(latency.low_latency);
  EXPECT_EQ(latency.timer_ms, -1);
  ExpectBytesPassBothWays(pty, port);

  // The drop of both lines at close is refused too, and the port opens again as usual.
  CloseHandle(port);
  const HANDLE again = OpenBridgePort(pty.SlavePath());
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  ExpectBytesPassBothWays(pty, again);
  CloseHandle(again);
}

TEST(LineControls, NoPortHasNoLinesAndNoLatency) {
  EXPECT_FALSE(platform::SetModemLines(INVALID_HANDLE_VALUE, true, true));
  const platform::LineLatency latency = platform::LowerLatency(INVALID_HANDLE_VALUE, "");
  EXPECT_FALSE(latency.low_latency);
  EXPECT_EQ(latency.timer_ms, -1);
}

// ---- The latency timer in sysfs -------------------------------------------------------

// A /dev with one adapter (ttyUSB7, also under /dev/serial/by-id as udev links it) and
// a sysfs root beside it.
class LatencyTimerTree : public testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(m_dir / "dev/serial/by-id");
    tovrak_test::WriteFileBytes(m_dir / "dev/ttyUSB7", {});
    fs::create_symlink("../../ttyUSB7", m_dir / "dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    fs::create_symlink("../../ttyUSB9", m_dir / "dev/serial/by-id/usb-gone-if00-port0");
    fs::create_directories(m_dir / "sys/bus/usb-serial/devices/ttyUSB7");
  }
  void WriteTimer(const std::string& text) const {
    tovrak_test::WriteFileBytes(m_dir / "sys/bus/usb-serial/devices/ttyUSB7/latency_timer",
                                Bytes(text));
  }
  std::string Device() const { return (m_dir / "dev/ttyUSB7").string(); }
  std::string ById() const {
    return (m_dir / "dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0").string();
  }
  std::string Sysfs() const { return (m_dir / "sys").string(); }
  tovrak_test::TempDir m_dir;
};

TEST_F(LatencyTimerTree, ReadsTheNumberTheDriverShows) {
  const std::pair<const char*, int> cases[] = {
      {"16\n", 16}, {"1\n", 1},     {"0\n", 0},   {"255", 255}, {"256\n", -1},
      {"-1\n", -1}, {"", -1},       {"\n", -1},   {"abc\n", -1}, {"16 ms\n", -1},
      {"1 6\n", -1}, {"0x10\n", -1}, {"99999999999999999999\n", -1},
  };
  for (const auto& [text, timer] : cases) {
    WriteTimer(text);
    EXPECT_EQ(platform::posix::ReadLatencyTimer(Device(), Sysfs()), timer) << '"' << text << '"';
  }
}

TEST_F(LatencyTimerTree, FollowsTheByIdLinkToItsTty) {
  WriteTimer("16\n");
  EXPECT_EQ(platform::posix::TtyNameOf(ById()), "ttyUSB7");
  EXPECT_EQ(platform::posix::ReadLatencyTimer(ById(), Sysfs()), 16);
  EXPECT_NE(platform::LatencyTimerHint(ById()).find("/sys/bus/usb-serial/devices/ttyUSB7/latency_timer"),
            std::string::npos)
      << platform::LatencyTimerHint(ById());
}

TEST_F(LatencyTimerTree, NoTimerWhereNothingShowsOne) {
  WriteTimer("16\n");
  const std::string gone_link = (m_dir / "dev/serial/by-id/usb-gone-if00-port0").string();
  const std::string missing = (m_dir / "dev/ttyUSB3").string();
  for (const std::string& path : {gone_link, missing, std::string()}) {
    EXPECT_EQ(platform::posix::TtyNameOf(path), "") << path;
    EXPECT_EQ(platform::posix::ReadLatencyTimer(path, Sysfs()), -1) << path;
    // The hint still says what to do, with the tty left for the operator to fill in.
    const std::string hint = platform::LatencyTimerHint(path);
    EXPECT_NE(hint.find("echo 1 | sudo tee /sys/bus/usb-serial/devices/"), std::string::npos) << hint;
    EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
  }
  // A tty that sysfs does not list as a usb-serial device (an on-board port, a pty).
  tovrak_test::WriteFileBytes(m_dir / "dev/ttyS0", {});
  EXPECT_EQ(platform::posix::ReadLatencyTimer((m_dir / "dev/ttyS0").string(), Sysfs()), -1);
  // The same adapter, with sysfs looked for elsewhere.
  EXPECT_EQ(platform::posix::ReadLatencyTimer(Device(), (m_dir / "nosys").string()), -1);
}

// ---- Wake-ups while a page comes -------------------------------------------------------

long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A page of 256 bytes in 32 chunks, at twice the line's pace: a wait that woke for every
// chunk would block once per chunk; one that sleeps through the line time still missing
// blocks a few times at most, and still takes the whole page.
TEST(PacedPage, ComesInAFewWakeUps) {
  enum class Wait { Read, WaitForInput };
  for (const Wait wait : {Wait::Read, Wait::WaitForInput}) {
    SCOPED_TRACE(wait == Wait::Read ? "ReadWithTimeouts" : "WaitForInput");
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const HANDLE port = OpenBridgePort(pty.SlavePath());
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> page(256);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = std::uint8_t(i);
    std::thread peer([&pty, &page] {
      constexpr std::size_t kChunk = 8;
      for (std::size_t at = 0; at < page.size(); at += kChunk) {
        pty.Send(std::vector<std::uint8_t>(page.begin() + std::ptrdiff_t(at),
                                           page.begin() + std::ptrdiff_t(at + kChunk)));
        std::this_thread::sleep_for(350us);
      }
    });
    std::vector<std::uint8_t> got(page.size());
    const long before = VoluntarySwitches();
    if (wait == Wait::Read) {
      EXPECT_EQ(platform::ReadWithTimeouts(port, got.data(), got.size()), page.size());
      EXPECT_EQ(got, page);
    } else {
      EXPECT_TRUE(platform::WaitForInput(port, page.size(), 1000));
    }
    const long woken = VoluntarySwitches() - before;
    peer.join();
    EXPECT_LE(woken, 8) << "blocked once per chunk, or nearly";
    CloseHandle(port);
  }
}

}  // namespace
