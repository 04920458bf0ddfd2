// ProgramPage against the simulated bridge, running as its own process on a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/frames.h"
#include "engine/serial_link.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using tovrak_test::SimProcess;
using tovrak_test::TempDir;

// Programs pages through a simulated bridge and checks the result, the caller's buffer, the
// transcript and the flash contents. SimBridge starts the process, opens its port and sends the
// flash mode command; each test then passes pattern pages to ProgramPage. That call writes into
// the buffer it is given: the reply lands in the first four bytes and the trailer in the four
// after the page, so tests copy or refill the buffer when its contents matter.
std::vector<std::uint8_t> PatternPage(std::uint8_t seed) {
  std::vector<std::uint8_t> buffer(PAGE_BUFFER_SIZE, 0xEE);
  // The cast keeps the low eight bits: with seed 5, byte 0 is 5, byte 1 is 36 and byte 9 wraps
  // from 284 to 28. As 31 is odd, no value repeats within 256 bytes, so shifted data shows.
  for (std::size_t i = 0; i < PAGE_BYTES; ++i) buffer[i] = std::uint8_t(i * 31 + seed);
  return buffer;
}

// A sim in flash mode with the port open.
class SimBridge {
 public:
  // Each early return leaves m_port invalid, which Ready() reports, so tests must go through
  // REQUIRE_SIM first.
  explicit SimBridge(std::vector<std::string> flags) {
    if (!std::filesystem::exists(tovrak_test::SimBinary())) return;
    m_sim = SimProcess::Start(m_dir.Path(), std::move(flags));
    if (!m_sim) return;
    m_port = OpenBridgePort(m_sim->PortPath());
    if (m_port == INVALID_HANDLE_VALUE) return;
    AtExchange(BridgeLink{m_port}, AT_FLASH_MODE, sizeof(AT_FLASH_MODE) - 1);
  }
  ~SimBridge() { CloseHandle(m_port); }
  SimBridge(const SimBridge&) = delete;
  SimBridge& operator=(const SimBridge&) = delete;

  bool Ready() const { return m_port != INVALID_HANDLE_VALUE; }
  HANDLE Port() const { return m_port; }
  // Valid only once Ready() is true, because the optional is dereferenced unchecked.
  SimProcess& Sim() { return *m_sim; }

 private:
  // Declared before m_sim so that it is destroyed after it: the process goes first, then the
  // folder it was started in.
  TempDir m_dir;
  std::optional<SimProcess> m_sim;
  HANDLE m_port = INVALID_HANDLE_VALUE;
};

// This is a macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in;
// inside a helper they would leave just the helper and the test would run on.
#define REQUIRE_SIM(bridge)                                                      \
  if (!std::filesystem::exists(tovrak_test::SimBinary()))                        \
    GTEST_SKIP() << "tovrak-bridge-sim is not built";                             \
  ASSERT_TRUE((bridge).Ready()) << "the simulated bridge did not come up"

TEST(ProgramPageSim, ProgramsThePageAndKeepsTheBufferAsPromised) {
  SimBridge bridge({});
  REQUIRE_SIM(bridge);
  std::vector<std::uint8_t> buffer = PatternPage(5);
  const std::vector<std::uint8_t> original = buffer;

  EXPECT_TRUE(ProgramPage(BridgeLink{bridge.Port()}, buffer.data(), 3, 17));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 4), "pass");
  EXPECT_TRUE(std::equal(buffer.begin() + 4, buffer.begin() + 256, original.begin() + 4));
  EXPECT_TRUE(std::equal(buffer.begin() + 256, buffer.begin() + 260, PAGE_TRAILER));
  EXPECT_TRUE(std::equal(buffer.begin() + 260, buffer.end(), original.begin() + 260));

  ASSERT_TRUE(bridge.Sim().WaitForTranscriptLine("PAGE 3 17"));
  const auto lines = bridge.Sim().Transcript();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "FRAME 02 3 17 0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "PAGE 3 17 trailer-ok"), lines.end());
  const std::vector<std::uint8_t> flash = bridge.Sim().Flash();
  // Sector 3, page 17 starts at 196608 + 4352 = 200960.
  const std::size_t at = 3 * 65536 + 17 * 256;
  ASSERT_GE(flash.size(), at + PAGE_BYTES);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 256, flash.begin() + long(at)));
}

TEST(ProgramPageSim, AcceptsAnAcknowledgementInTwoHalves) {
  SimBridge bridge({"--split-ack"});
  REQUIRE_SIM(bridge);
  std::vector<std::uint8_t> buffer = PatternPage(9);
  EXPECT_TRUE(ProgramPage(BridgeLink{bridge.Port()}, buffer.data(), 0, 0));
  EXPECT_TRUE(ProgramPage(BridgeLink{bridge.Port()}, buffer.data(), 0, 1));
}

TEST(ProgramPageSim, TrailingCrLfSpoilsTheNextAcknowledgement) {
  SimBridge bridge({"--ack-crlf"});
  REQUIRE_SIM(bridge);
  std::vector<std::uint8_t> buffer = PatternPage(1);
  EXPECT_TRUE(ProgramPage(BridgeLink{bridge.Port()}, buffer.data(), 0, 0));
  buffer = PatternPage(2);
  // The first call took "pass" and left CR LF unread, so this reply starts with those two bytes
  // and cannot equal "pass".
  EXPECT_FALSE(ProgramPage(BridgeLink{bridge.Port()}, buffer.data(), 0, 1));
  EXPECT_EQ(buffer[0], '\r');
  EXPECT_EQ(buffer[1], '\n');
}

TEST(ProgramPageSim, ARefusedPageGivesFalse) {
  SimBridge bridge({"--refuse", "1:2"});
  REQUIRE_SIM(bridge);
  std::vector<std::uint8_t> buffer = PatternPage(3);
  EXPECT_FALSE(ProgramPage(BridgeLink{bridge.Port()}, buffer.data(), 1, 2));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 4), "fail");
  buffer = PatternPage(4);
  // The next page of the same sector must still succeed, so a refusal does not upset the exchange
  // after it.
  EXPECT_TRUE(ProgramPage(BridgeLink{bridge.Port()}, buffer.data(), 1, 3));
}

TEST(ProgramPageSim, PagesAtLineSpeedAreAllAcknowledged) {
  // Real 115200-baud pacing: every page must be acknowledged, none lost to the timing.
  SimBridge bridge({"--baud-timing"});
  REQUIRE_SIM(bridge);
  // With 256 pages in a sector this programs 18 pages, from 0 to 255. The counter is an int
  // because a uint8_t would wrap from 255 to 14 and the loop would never end.
  for (int page = 0; page < PAGES_PER_SECTOR; page += 15) {
    std::vector<std::uint8_t> buffer = PatternPage(std::uint8_t(page));
    ASSERT_TRUE(ProgramPage(BridgeLink{bridge.Port()}, buffer.data(), 7, std::uint8_t(page))) << page;
  }
}

}  // namespace
