// The simulator's core fed directly: any byte stream is taken without harm, and a
// stream cut at arbitrary points gives the same result as the stream in one piece.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-sim/sim_core.h"

namespace {

using tovrak_sim::Action;
using tovrak_sim::SimCore;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes ProgramFrame(std::uint8_t sector, std::uint8_t page) {
  const std::uint8_t values[4] = {0x02, sector, page, 0};
  Bytes frame;
  for (int i = 0; i < 4; ++i) {
    frame.push_back(std::uint8_t((values[i] & 0xF0) + 2 * i));
    frame.push_back(std::uint8_t(((values[i] << 4) & 0xF0) + 2 * i + 1));
  }
  return frame;
}

struct Outcome {
  Bytes sent;
  std::vector<std::string> transcript;
  Bytes flash;
};

Outcome FeedInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  SimCore core(tovrak_sim::Config{});
  Outcome out;
  std::size_t from = 0;
  auto collect = [&] {
    for (auto& a : core.TakeActions())
      if (a.kind == Action::Kind::kSend) out.sent.insert(out.sent.end(), a.bytes.begin(), a.bytes.end());
    for (auto& line : core.TakeTranscript()) out.transcript.push_back(line);
    core.TakeFlashChanges();
  };
  for (std::size_t cut : cuts) {
    core.Feed(stream.data() + from, cut - from);
    collect();
    from = cut;
  }
  core.Feed(stream.data() + from, stream.size() - from);
  collect();
  out.flash = core.Flash();
  return out;
}

TEST(SimCore, StreamCutAnywhereGivesTheSameResult) {
  // "AT+FLASH=t\r" and its "\n" in separate pieces: the LF must not become a stray byte.
  Bytes stream = Text("AT\r\nAT+FLASH=t\r\n");
  Bytes frame = ProgramFrame(2, 9);
  stream.insert(stream.end(), frame.begin(), frame.end());
  for (int i = 0; i < 256; ++i) stream.push_back(std::uint8_t(i ^ 0x0F));
  stream.insert(stream.end(), {0x55, 0xAA, 0x55, 0xAA});

  const Outcome whole = FeedInPieces(stream, {});
  EXPECT_EQ(whole.transcript, (std::vector<std::string>{"AT AT", "AT AT+FLASH=t",
                                                        "FRAME 02 2 9 0", "PAGE 2 9 trailer-ok"}));
  const Bytes tail(whole.sent.end() - 4, whole.sent.end());
  EXPECT_EQ(tail, Text("pass"));
  for (std::size_t cut = 1; cut < stream.size(); cut += 7) {
    const Outcome pieces = FeedInPieces(stream, {cut / 2, cut});
    EXPECT_EQ(pieces.sent, whole.sent) << cut;
    EXPECT_EQ(pieces.transcript, whole.transcript) << cut;
    EXPECT_EQ(pieces.flash, whole.flash) << cut;
  }
}

TEST(SimCore, RandomStreamsAreTakenWithoutHarm) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 50; ++round) {
    // Mostly flash-mode noise, with the switch into flash mode and AT lines mixed in.
    Bytes stream = Text("AT+FLASH=t\r\n");
    for (int i = 0; i < 20000; ++i) {
      std::uint8_t b = std::uint8_t(random());
      if (random() % 50 == 0) b = std::uint8_t(b & 0xF0);  // tag 0 more often
      stream.push_back(b);
    }
    SimCore core(tovrak_sim::Config{});
    core.Feed(stream.data(), stream.size());
    for (auto& line : core.TakeTranscript()) EXPECT_FALSE(line.empty());
    EXPECT_EQ(core.Flash().size(), tovrak_sim::kFlashBytes);
  }
}

}  // namespace
