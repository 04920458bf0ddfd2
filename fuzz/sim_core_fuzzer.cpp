// The simulated bridge takes any byte stream under any of its faults: its frame decoder
// and page-block handling never crash, keep the flash its size, say what they do in
// whole transcript lines of known forms, answer in proportion to what they were sent,
// and do the same whether the stream comes at once or in pieces. A refused flash mode
// programs nothing; line faults strike only where they are set and say so exactly.
//
// The input is a configuration of kConfigBytes (the faults, the host's pace, one event
// of the line) and then the host's bytes. The fuzzer plays the serial line in front of
// the core: the host's bytes arrive at a steady pace, and those that arrive while the
// core is busy beyond what its receive FIFO keeps are lost, as the I/O layers lose
// them. The bytes that got through are then fed again to fresh cores, in pieces and
// at once, which must come to the same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge-sim/sim_core.h"

namespace {

using tovrak_sim::Action;
using tovrak_sim::Boot;
using tovrak_sim::Config;
using tovrak_sim::Phase;
using tovrak_sim::SimCore;

constexpr std::size_t kConfigBytes = 10;
constexpr std::size_t kCoreConfigBytes = 8;  // the first ones: what ConfigFrom reads
// Longest answer per byte received: a page read is 8 frame bytes for 256 bytes back.
constexpr std::size_t kAnswerBytesPerInputByte = 64;
// A reboot answers its noise and "ready" to no input at all.
constexpr std::size_t kAnswerBytesSlack = 1024;
const char* const kTranscriptForms[] = {"AT ",   "FRAME ", "PAGE ",  "STRAY ",
                                        "BREAK ", "FAULT ", "BOOT firmware", "BOOT rom-loader"};

// One byte at 115200 baud, 8N1; the host's pace is this times 1, 4, 16 or 64.
constexpr double kLineByteMs = 10.0 * 1000.0 / 115200.0;
// Longest boot time drawn, in steps of kBootStepMs.
constexpr double kBootStepMs = 0.5;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "sim core fuzzer: %s\n", what);
  std::abort();
}

Phase PhaseOf(unsigned bits) {
  switch (bits & 3u) {
    case 1: return Phase::kHandshake;
    case 2: return Phase::kSetup;
    case 3: return Phase::kFlash;
    default: return Phase::kNone;
  }
}

// "About one page read in N" for two bits: never, always, or now and then.
int OneIn(unsigned bits) {
  static constexpr int kOneIn[] = {0, 1, 2, 5};
  return kOneIn[bits & 3u];
}

// The first bytes choose the faults, so that every path of the core is reachable.
Config ConfigFrom(const std::uint8_t* bytes) {
  Config config;
  config.faults.silent = PhaseOf(bytes[0]);
  config.faults.no_echo = PhaseOf(bytes[0] >> 2);
  config.faults.garbage = PhaseOf(bytes[0] >> 4);
  config.faults.split_ack = (bytes[0] & 0x40) != 0;
  config.faults.ack_crlf = (bytes[0] & 0x80) != 0;
  if (bytes[1] & 0x80) config.faults.hangup_after = bytes[1] & 0x7F;
  if (bytes[2] & 0x80) config.faults.short_read = (bytes[2] & 0x7F) * 2;
  config.faults.slow_erase = (bytes[2] & 0x40) != 0;
  config.faults.short_read_after = bytes[2] & 0x03;
  if (bytes[3] != 0) config.faults.refused.insert({bytes[3] >> 5, bytes[3] & 0x1F});
  config.faults.busy_lines = bytes[4] & 0x03;
  config.faults.flash_refused = (bytes[4] & 0x04) != 0;
  if (bytes[4] & 0x08) config.faults.boot_noise_ms = double(bytes[4] >> 4) * kBootStepMs;
  if (bytes[5] & 0x80) config.faults.rx_fifo = bytes[5] & 0x7F;
  config.faults.flip_data_one_in = OneIn(bytes[6]);
  config.faults.flip_address_one_in = OneIn(bytes[6] >> 2);
  config.faults.drop_byte_one_in = OneIn(bytes[6] >> 4);
  config.faults.fault_seed = bytes[7];
  config.program_ms = 1.5;
  return config;
}

double HostByteMs(const std::uint8_t* bytes) { return kLineByteMs * double(1u << (2 * (bytes[6] >> 6))); }

// Something that happens on the line between two of the host's bytes.
enum class Event { kNone, kBreak, kHostOpens, kRebootFirmware, kRebootRomLoader };
Event EventOf(const std::uint8_t* bytes) {
  switch (bytes[8] % 5) {
    case 1: return Event::kBreak;
    case 2: return Event::kHostOpens;
    case 3: return Event::kRebootFirmware;
    case 4: return Event::kRebootRomLoader;
    default: return Event::kNone;
  }
}
std::size_t EventAt(const std::uint8_t* bytes) { return std::size_t(bytes[9]) * 2; }

void Happen(SimCore& core, Event event) {
  switch (event) {
    case Event::kNone: break;
    case Event::kBreak: core.Break(); break;
    case Event::kHostOpens:  // the host sends a break as it opens the port
      core.HostOpened();
      core.Break();
      break;
    case Event::kRebootFirmware: core.Reboot(Boot::Firmware, 1.0); break;
    case Event::kRebootRomLoader: core.Reboot(Boot::RomLoader, 1.0); break;
  }
}

struct Outcome {
  std::vector<std::string> transcript;
  std::vector<std::uint8_t> answers;
  std::vector<Action> pauses;  // the pauses, in order, as the line model needs them
  bool hung_up = false;
  bool flash_changed = false;
};

// "FAULT <kind> <sector> <page> ..." as the core writes it, each number in range: a
// flipped address differs from the page asked for in one nibble. The line is written
// again from the numbers read, so that nothing else can hide in it.
void CheckFault(const std::string& line, const Config& config) {
  const tovrak_sim::Faults& faults = config.faults;
  unsigned sector = 0, page = 0, a = 0, b = 0;
  char again[128] = "";
  if (std::sscanf(line.c_str(), "FAULT flip-data %u %u byte %u bit %u", &sector, &page, &a, &b) == 4) {
    std::snprintf(again, sizeof again, "FAULT flip-data %u %u byte %u bit %u", sector, page, a, b);
    if (faults.flip_data_one_in == 0) Fail("a flipped data bit that was not set");
    if (a >= tovrak_sim::kPageBytes || b >= 8) Fail("a flipped data bit out of the page");
  } else if (std::sscanf(line.c_str(), "FAULT flip-address %u %u answered with page %u", &sector,
                         &page, &a) == 3) {
    std::snprintf(again, sizeof again, "FAULT flip-address %u %u answered with page %u", sector,
                  page, a);
    if (faults.flip_address_one_in == 0) Fail("a flipped address that was not set");
    const unsigned change = a ^ page;
    if (a >= unsigned(tovrak_sim::kPagesPerSector) || change == 0 ||
        ((change & 0x0Fu) != 0 && (change & 0xF0u) != 0))
      Fail("a flipped address that is not one nibble away");
  } else if (std::sscanf(line.c_str(), "FAULT drop-byte %u %u byte %u", &sector, &page, &a) == 3) {
    std::snprintf(again, sizeof again, "FAULT drop-byte %u %u byte %u", sector, page, a);
    if (faults.drop_byte_one_in == 0) Fail("a dropped byte that was not set");
    if (a >= tovrak_sim::kPageBytes) Fail("a dropped byte out of the page");
  }
  if (line != again) Fail("a FAULT line of no known kind");
  if (sector >= unsigned(tovrak_sim::kSectors) || page >= unsigned(tovrak_sim::kPagesPerSector))
    Fail("a FAULT line for a page outside the flash");
}

void Collect(SimCore& core, const Config& config, Outcome& outcome) {
  for (Action& action : core.TakeActions()) {
    switch (action.kind) {
      case Action::Kind::kSend:
        if (action.bytes.empty()) Fail("empty answer");
        outcome.answers.insert(outcome.answers.end(), action.bytes.begin(), action.bytes.end());
        break;
      case Action::Kind::kPause:
        if (!(action.pause_ms > 0.0 && action.pause_ms <= 60000.0)) Fail("pause out of range");
        // A reboot keeps nothing; a busy core what its FIFO holds; anything else all.
        if (action.input_kept != -1 && action.input_kept != 0 &&
            action.input_kept != config.faults.rx_fifo)
          Fail("a pause keeps an amount of input that is no FIFO's");
        outcome.pauses.push_back(std::move(action));
        break;
      case Action::Kind::kHangup:
        if (outcome.hung_up) Fail("hung up twice");
        outcome.hung_up = true;
        break;
    }
  }
  for (std::string& line : core.TakeTranscript()) {
    if (line.find_first_of("\r\n") != std::string::npos) Fail("line end inside a line");
    bool known = false;
    for (const char* form : kTranscriptForms)
      known = known || line.compare(0, std::strlen(form), form) == 0;
    if (!known) Fail("transcript line of no known form");
    if (line.starts_with("BOOT") && line != "BOOT firmware" && line != "BOOT rom-loader")
      Fail("a BOOT line of no known kind");
    if (line.starts_with("FAULT ")) CheckFault(line, config);
    outcome.transcript.push_back(std::move(line));
  }
  for (const auto& [offset, length] : core.TakeFlashChanges()) {
    if (length == 0 || offset > tovrak_sim::kFlashBytes ||
        length > tovrak_sim::kFlashBytes - offset)
      Fail("flash change outside the flash");
    outcome.flash_changed = true;
  }
  if (core.Flash().size() != tovrak_sim::kFlashBytes) Fail("flash changed its size");
}

// The serial line in front of the core, on a clock of its own: the host's byte i
// arrives at i times its pace; a pause that keeps input_kept bytes opens a window from
// when the core gets to it until its end, and what arrives in a window beyond what it
// keeps is lost. The core is fed one byte at a time, so each window opens right after
// the byte that started it.
class Line {
 public:
  explicit Line(double byte_ms) : m_byteMs(byte_ms) {}

  // Whether the host's byte `index` reaches the core.
  bool Takes(std::size_t index) {
    m_nowMs = double(index) * m_byteMs;
    std::erase_if(m_windows, [this](const Window& w) { return w.end_ms <= m_nowMs; });
    for (Window& window : m_windows) {
      if (window.start_ms > m_nowMs) break;
      if (window.kept == 0) return false;
      --window.kept;
      return true;
    }
    return true;
  }

  // The pauses the core took after the last byte, in order.
  void Paused(const std::vector<Action>& pauses, std::size_t from) {
    for (std::size_t i = from; i < pauses.size(); ++i) {
      const Action& pause = pauses[i];
      const double start = std::max(m_nowMs, m_busyUntilMs);
      m_busyUntilMs = start + pause.pause_ms;
      if (pause.input_kept >= 0) m_windows.push_back({start, m_busyUntilMs, pause.input_kept});
    }
  }

 private:
  struct Window {
    double start_ms;
    double end_ms;
    int kept;
  };
  double m_byteMs;
  double m_nowMs = 0.0;
  double m_busyUntilMs = 0.0;
  std::vector<Window> m_windows;
};

// A fresh core for a configuration without a fresh 512 KiB flash every time: copies of
// a kept blank core reuse the buffers of the previous run, which keeps the fuzzer
// many times faster than allocating and releasing the flash for every input.
constexpr std::size_t kKeptConfigs = 256;

void Fresh(std::optional<SimCore>& core, const std::uint8_t* config_bytes) {
  static std::map<std::string, SimCore> blank;
  if (blank.size() > kKeptConfigs) blank.clear();
  const std::string key(reinterpret_cast<const char*>(config_bytes), kCoreConfigBytes);
  auto [kept, added] = blank.try_emplace(key, ConfigFrom(config_bytes));
  if (core)
    *core = kept->second;
  else
    core.emplace(kept->second);
}

bool Has(const std::vector<std::string>& transcript, const char* prefix) {
  for (const std::string& line : transcript)
    if (line.starts_with(prefix)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kConfigBytes) return 0;
  static std::optional<SimCore> on_the_line;
  static std::optional<SimCore> pieces;
  static std::optional<SimCore> whole;
  Fresh(on_the_line, data);
  Fresh(pieces, data);
  Fresh(whole, data);
  const Config config = ConfigFrom(data);
  const Event event = EventOf(data);
  const std::uint8_t* stream = data + kConfigBytes;
  const std::size_t n = size - kConfigBytes;
  const std::size_t event_at = std::min(EventAt(data), n);

  // Over the line, one byte at a time: what gets through, and where the event fell in it.
  Line line(HostByteMs(data));
  Outcome over_line;
  std::vector<std::uint8_t> through;
  std::size_t event_in_through = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == event_at) {
      event_in_through = through.size();
      const std::size_t pauses_before = over_line.pauses.size();
      Happen(*on_the_line, event);
      Collect(*on_the_line, config, over_line);
      line.Paused(over_line.pauses, pauses_before);
    }
    if (i == n) break;
    if (!line.Takes(i)) continue;
    through.push_back(stream[i]);
    const std::size_t pauses_before = over_line.pauses.size();
    on_the_line->Feed(stream + i, 1);
    Collect(*on_the_line, config, over_line);
    line.Paused(over_line.pauses, pauses_before);
  }
  const std::uint8_t* kept = through.data();
  const std::size_t k = through.size();

  // In pieces: the piece lengths follow from the stream itself; the event between two.
  Outcome in_pieces;
  auto feed_in_pieces = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
      const std::size_t piece = std::min<std::size_t>(to - at, 1 + kept[at] % 37);
      pieces->Feed(kept + at, piece);
      Collect(*pieces, config, in_pieces);
      at += piece;
    }
  };
  feed_in_pieces(0, event_in_through);
  Happen(*pieces, event);
  Collect(*pieces, config, in_pieces);
  feed_in_pieces(event_in_through, k);

  Outcome at_once;
  whole->Feed(kept, event_in_through);
  Happen(*whole, event);
  whole->Feed(kept + event_in_through, k - event_in_through);
  Collect(*whole, config, at_once);

  for (const Outcome* other : {&in_pieces, &at_once}) {
    if (other->transcript != over_line.transcript) Fail("transcript depends on the pieces");
    if (other->answers != over_line.answers) Fail("answers depend on the pieces");
    if (other->hung_up != over_line.hung_up) Fail("hang-up depends on the pieces");
  }
  if (whole->HungUp() != at_once.hung_up) Fail("hang-up not as reported");
  if (pieces->Flash() != whole->Flash() || on_the_line->Flash() != whole->Flash())
    Fail("flash depends on the pieces");
  if (at_once.answers.size() > (k + 1) * kAnswerBytesPerInputByte + kAnswerBytesSlack)
    Fail("answers out of proportion to the input");

  // A refused flash mode is never entered: no frame is taken, the flash stays as it was.
  if (config.faults.flash_refused &&
      (at_once.flash_changed || Has(at_once.transcript, "FRAME ") ||
       Has(at_once.transcript, "PAGE ") || whole->InFlashMode()))
    Fail("something reached the flash after a refused flash mode");
  // Armed from the start, the first byte that gets through reboots the core, and is lost.
  if (config.faults.boot_noise_ms >= 0.0 && k > 0 && event_in_through > 0 &&
      (at_once.transcript.empty() || at_once.transcript.front() != "BOOT firmware"))
    Fail("the first byte did not meet a booting bridge");
  // The ROM loader answers nothing: only another boot follows it in the transcript.
  for (std::size_t i = 0; i + 1 < at_once.transcript.size(); ++i)
    if (at_once.transcript[i] == "BOOT rom-loader" && !at_once.transcript[i + 1].starts_with("BOOT "))
      Fail("the ROM loader took a line");
  return 0;
}
