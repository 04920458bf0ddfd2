// The simulator's core fed directly: any byte stream is taken without harm, and a
// stream cut at arbitrary points gives the same result as the stream in one piece; a
// reboot and what the bridge takes while it is busy.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-sim/sim_core.h"

namespace {

using tovrak_sim::Action;
using tovrak_sim::Boot;
using tovrak_sim::Config;
using tovrak_sim::SimCore;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Frame(std::uint8_t op, std::uint8_t sector, std::uint8_t page) {
  const std::uint8_t values[4] = {op, sector, page, 0};
  Bytes frame;
  for (int i = 0; i < 4; ++i) {
    frame.push_back(std::uint8_t((values[i] & 0xF0) + 2 * i));
    frame.push_back(std::uint8_t(((values[i] << 4) & 0xF0) + 2 * i + 1));
  }
  return frame;
}

Bytes ProgramFrame(std::uint8_t sector, std::uint8_t page) { return Frame(0x02, sector, page); }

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

// Everything sent, in order.
Bytes Sent(const std::vector<Action>& actions) {
  Bytes out;
  for (const auto& a : actions)
    if (a.kind == Action::Kind::kSend) out.insert(out.end(), a.bytes.begin(), a.bytes.end());
  return out;
}

void Feed(SimCore& core, const Bytes& bytes) { core.Feed(bytes.data(), bytes.size()); }

bool Contains(const Bytes& haystack, const char* needle) {
  return std::search(haystack.begin(), haystack.end(), needle, needle + std::strlen(needle)) !=
         haystack.end();
}

TEST(SimCoreReboot, NoiseThenBootTimeThenReadyOrNothingInTheRomLoader) {
  SimCore core(Config{});
  Feed(core, Text("AT+FLASH=t\r\n"));
  Bytes half = ProgramFrame(0, 1);
  half.resize(half.size() + 100, 0x00);
  Feed(core, half);
  core.TakeActions();
  core.TakeTranscript();

  core.Reboot(Boot::Firmware, 250.0);
  EXPECT_FALSE(core.InFlashMode());
  EXPECT_FALSE(core.InRomLoader());
  EXPECT_EQ(core.TakeTranscript(), std::vector<std::string>{"BOOT firmware"});
  const std::vector<Action> boot = core.TakeActions();
  // The noise in pieces at the ROM's pace, the boot time, ready; no input is taken
  // meanwhile.
  const std::size_t pieces = tovrak_sim::kBootNoiseBytes / tovrak_sim::kBootNoiseChunk;
  ASSERT_EQ(boot.size(), 2 * pieces + 2);
  Bytes noise;
  for (std::size_t i = 0; i < pieces; ++i) {
    noise.insert(noise.end(), boot[2 * i].bytes.begin(), boot[2 * i].bytes.end());
    EXPECT_EQ(boot[2 * i + 1].kind, Action::Kind::kPause);
    EXPECT_EQ(boot[2 * i + 1].input_kept, 0);
  }
  EXPECT_EQ(noise.size(), tovrak_sim::kBootNoiseBytes);
  for (const char* word : {"OK", "ready", "busy", "pass"}) EXPECT_FALSE(Contains(noise, word)) << word;
  EXPECT_TRUE(std::any_of(noise.begin(), noise.end(), [](std::uint8_t b) { return b < 0x30; }));
  EXPECT_TRUE(std::any_of(noise.begin(), noise.end(), [](std::uint8_t b) { return b > 0x7F; }));
  EXPECT_EQ(boot[2 * pieces].kind, Action::Kind::kPause);
  EXPECT_EQ(boot[2 * pieces].pause_ms, 250.0);
  EXPECT_EQ(boot[2 * pieces].input_kept, 0);
  EXPECT_EQ(boot[2 * pieces + 1].bytes, Text(tovrak_sim::kReadyLine));
  // The half page block is gone: the next line is an AT line, echoed.
  Feed(core, Text("AT\r\n"));
  EXPECT_EQ(Sent(core.TakeActions()), Text("AT\r\r\n\r\nOK\r\n"));

  core.Reboot(Boot::RomLoader, 100.0);
  EXPECT_TRUE(core.InRomLoader());
  const std::vector<Action> rom = core.TakeActions();
  ASSERT_EQ(rom.size(), 2 * pieces + 1);  // no ready: the firmware never started
  Bytes rom_noise;
  for (std::size_t i = 0; i < pieces; ++i)
    rom_noise.insert(rom_noise.end(), rom[2 * i].bytes.begin(), rom[2 * i].bytes.end());
  EXPECT_EQ(rom_noise, noise);  // the same noise every time
  core.TakeTranscript();
  Feed(core, Text("AT\r\nAT+FLASH=t\r\n"));
  Feed(core, ProgramFrame(0, 0));
  EXPECT_TRUE(core.TakeActions().empty());
  EXPECT_TRUE(core.TakeTranscript().empty());

  core.Reboot(Boot::Firmware, 0.0);
  EXPECT_FALSE(core.InRomLoader());
  EXPECT_EQ(Sent(core.TakeActions()), Cat(noise, Text(tovrak_sim::kReadyLine)));
}

TEST(SimCoreReboot, ArmedAtStartAndByAHostOpenNotTakenByABreak) {
  Config config;
  config.faults.boot_noise_ms = 80.0;
  SimCore core(config);
  core.Break();  // the host's break on opening is not a byte
  Feed(core, Text("AT\r"));
  // The first byte met the reset and is lost; the I/O layer loses the rest during the
  // boot's pause, the core is not told.
  EXPECT_EQ(core.TakeTranscript(), (std::vector<std::string>{"BOOT firmware", "AT T"}));
  Feed(core, Text("AT\r"));
  EXPECT_EQ(core.TakeTranscript(), std::vector<std::string>{"AT AT"});

  core.HostOpened();
  Feed(core, Text("AT\r"));
  EXPECT_EQ(core.TakeTranscript(), (std::vector<std::string>{"BOOT firmware", "AT T"}));

  core.HostOpened();
  core.Reboot(Boot::Firmware, 80.0);  // a reset by the modem lines does what the open would
  Feed(core, Text("AT\r"));
  EXPECT_EQ(core.TakeTranscript(), (std::vector<std::string>{"BOOT firmware", "AT AT"}));
}

// The pauses in which the bridge is busy carry the receive FIFO; the others leave the
// input waiting.
TEST(SimCore, BusyPausesCarryTheReceiveFifo) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    Bytes stream;
    std::vector<int> kept;  // input_kept of each pause, in order
  };
  Bytes program = ProgramFrame(0, 0);
  program.resize(program.size() + 256, 0x00);
  program.insert(program.end(), {0x55, 0xAA, 0x55, 0xAA});
  const Bytes enter = Text("AT+FLASH=t\r\n");
  const Bytes erase = Frame(0xC7, 0, 0);
  const Case cases[] = {
      {"erase", [](Config& c) { c.erase_ms = 10; c.faults.rx_fifo = 128; }, Cat(enter, erase), {128}},
      {"slow erase", [](Config& c) { c.faults.slow_erase = true; c.faults.rx_fifo = 7; },
       Cat(enter, erase), {7}},
      {"program, split ack",
       [](Config& c) { c.program_ms = 1.5; c.faults.rx_fifo = 0; c.faults.split_ack = true; },
       Cat(enter, program), {0, -1}},
      {"program without a FIFO", [](Config& c) { c.program_ms = 1.5; }, Cat(enter, program), {-1}},
      {"late AT answer",
       [](Config& c) { c.faults.rx_fifo = 5; c.faults.late_line = 1; c.faults.late_ms = 20; },
       Text("AT\r\n"), {-1}},
  };
  for (const Case& c : cases) {
    Config config;
    c.set(config);
    SimCore core(config);
    Feed(core, c.stream);
    std::vector<int> kept;
    for (const auto& a : core.TakeActions())
      if (a.kind == Action::Kind::kPause) kept.push_back(a.input_kept);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

}  // namespace

// ---- Line faults of page reads --------------------------------------------------------

// Every page read of a flash whose pages all differ, with one fault set to strike at
// about one read in `one_in`: the answers, in order, and the FAULT lines.
struct PageReads {
  std::vector<Bytes> answers;
  std::vector<std::string> faults;
};

Bytes NumberedFlash() {
  Bytes flash(tovrak_sim::kFlashBytes);
  for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = std::uint8_t(i / tovrak_sim::kPageBytes + i);
  return flash;
}

PageReads ReadAllPages(const Config& config) {
  SimCore core(config);
  core.Flash() = NumberedFlash();
  const Bytes entry = Text("AT+FLASH=t\r\n");
  core.Feed(entry.data(), entry.size());
  core.TakeActions();
  core.TakeTranscript();
  PageReads reads;
  for (int sector = 0; sector < tovrak_sim::kSectors; ++sector) {
    for (int page = 0; page < tovrak_sim::kPagesPerSector; ++page) {
      const Bytes frame = Frame(0x03, std::uint8_t(sector), std::uint8_t(page));
      core.Feed(frame.data(), frame.size());
      Bytes answer;
      for (auto& a : core.TakeActions()) answer.insert(answer.end(), a.bytes.begin(), a.bytes.end());
      reads.answers.push_back(std::move(answer));
      for (auto& line : core.TakeTranscript())
        if (line.starts_with("FAULT ")) reads.faults.push_back(line);
    }
  }
  return reads;
}

Bytes PageOf(const Bytes& flash, int index) {
  const auto from = flash.begin() + long(std::size_t(index) * tovrak_sim::kPageBytes);
  return Bytes(from, from + long(tovrak_sim::kPageBytes));
}

int BitsDiffering(const Bytes& a, const Bytes& b) {
  int bits = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) bits += __builtin_popcount(unsigned(a[i] ^ b[i]));
  return bits;
}

// The page of the same sector that `answer` is, -1 for none.
int PageAnswered(const Bytes& flash, int index, const Bytes& answer) {
  const int sector_start = index - index % tovrak_sim::kPagesPerSector;
  for (int page = 0; page < tovrak_sim::kPagesPerSector; ++page)
    if (PageOf(flash, sector_start + page) == answer) return page;
  return -1;
}

// Bytes of `page` with one of them left out, in any place.
bool IsWithOneByteLost(const Bytes& page, const Bytes& answer) {
  if (answer.size() + 1 != page.size()) return false;
  for (std::size_t lost = 0; lost < page.size(); ++lost) {
    Bytes shorter = page;
    shorter.erase(shorter.begin() + long(lost));
    if (shorter == answer) return true;
  }
  return false;
}

TEST(SimCoreLineFaults, EachStrikesNowAndThenAsItSaysAndASeedRepeatsThem) {
  constexpr int kOneIn = 16;
  constexpr int kPages = tovrak_sim::kSectors * tovrak_sim::kPagesPerSector;
  const struct {
    const char* name;
    std::function<void(tovrak_sim::Faults&)> set;
    // Whether `answer` is what this fault makes of page `index`.
    std::function<bool(const Bytes& flash, int index, const Bytes& answer)> is_fault;
  } cases[] = {
      {"flip-data", [](auto& f) { f.flip_data_one_in = kOneIn; },
       [](const Bytes& flash, int index, const Bytes& answer) {
         return answer.size() == tovrak_sim::kPageBytes && BitsDiffering(PageOf(flash, index), answer) == 1;
       }},
      {"flip-address", [](auto& f) { f.flip_address_one_in = kOneIn; },
       [](const Bytes& flash, int index, const Bytes& answer) {
         const int page = index % tovrak_sim::kPagesPerSector;
         const int answered = PageAnswered(flash, index, answer);
         const int changed = page ^ answered;
         return answered >= 0 && changed != 0 && ((changed & 0x0F) == 0 || (changed & 0xF0) == 0);
       }},
      {"drop-byte", [](auto& f) { f.drop_byte_one_in = kOneIn; },
       [](const Bytes& flash, int index, const Bytes& answer) {
         return IsWithOneByteLost(PageOf(flash, index), answer);
       }},
  };
  const Bytes flash = NumberedFlash();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.set(config.faults);
    const PageReads reads = ReadAllPages(config);
    ASSERT_EQ(reads.answers.size(), std::size_t(kPages));
    int struck = 0;
    for (int index = 0; index < kPages; ++index) {
      const Bytes& answer = reads.answers[std::size_t(index)];
      if (answer == PageOf(flash, index)) continue;
      EXPECT_TRUE(c.is_fault(flash, index, answer)) << "page " << index;
      ++struck;
    }
    // About one read in 16 of 2048: far from none and from all.
    EXPECT_GT(struck, kPages / kOneIn / 2);
    EXPECT_LT(struck, kPages / kOneIn * 2);
    EXPECT_EQ(reads.faults.size(), std::size_t(struck));
    for (const std::string& line : reads.faults)
      EXPECT_TRUE(line.starts_with(std::string("FAULT ") + c.name + " ")) << line;

    EXPECT_EQ(ReadAllPages(config).answers, reads.answers) << "the same seed, the same faults";
    config.faults.fault_seed = 2;
    EXPECT_NE(ReadAllPages(config).answers, reads.answers) << "another seed, other faults";
  }
  // Without a fault every answer is its page.
  EXPECT_TRUE(ReadAllPages(Config{}).faults.empty());
}
