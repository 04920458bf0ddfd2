// The simulated bridge takes any byte stream: its frame decoder and page-block
// handling never crash, keep the flash its size, say what they do in whole transcript
// lines, answer in proportion to what they were sent, and do the same whether the
// stream comes at once or in pieces.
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
using tovrak_sim::Config;
using tovrak_sim::Phase;
using tovrak_sim::SimCore;

constexpr std::size_t kConfigBytes = 4;
// Longest answer per byte received: a page read is 8 frame bytes for 256 bytes back.
constexpr std::size_t kAnswerBytesPerInputByte = 64;
constexpr std::size_t kAnswerBytesSlack = 1024;
const char* const kTranscriptForms[] = {"AT ", "FRAME ", "PAGE ", "STRAY "};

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
  if (bytes[3] != 0) config.faults.refused.insert({bytes[3] >> 5, bytes[3] & 0x1F});
  config.program_ms = 1.5;
  return config;
}

struct Outcome {
  std::vector<std::string> transcript;
  std::vector<std::uint8_t> answers;
  bool hung_up = false;
};

void Collect(SimCore& core, Outcome& outcome) {
  for (Action& action : core.TakeActions()) {
    switch (action.kind) {
      case Action::Kind::kSend:
        if (action.bytes.empty()) Fail("empty answer");
        outcome.answers.insert(outcome.answers.end(), action.bytes.begin(), action.bytes.end());
        break;
      case Action::Kind::kPause:
        if (!(action.pause_ms > 0.0 && action.pause_ms <= 60000.0)) Fail("pause out of range");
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
    outcome.transcript.push_back(std::move(line));
  }
  for (const auto& [offset, length] : core.TakeFlashChanges())
    if (length == 0 || offset > tovrak_sim::kFlashBytes ||
        length > tovrak_sim::kFlashBytes - offset)
      Fail("flash change outside the flash");
  if (core.Flash().size() != tovrak_sim::kFlashBytes) Fail("flash changed its size");
}

// A fresh core for a configuration without a fresh 512 KiB flash every time: copies of
// a kept blank core reuse the buffers of the previous run, which keeps the fuzzer
// many times faster than allocating and releasing the flash twice per input.
constexpr std::size_t kKeptConfigs = 256;

std::uint32_t ConfigKey(const std::uint8_t* bytes) {
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
         std::uint32_t(bytes[3]) << 24;
}

void Fresh(std::optional<SimCore>& core, const std::uint8_t* config_bytes) {
  static std::map<std::uint32_t, SimCore> blank;
  if (blank.size() > kKeptConfigs) blank.clear();
  auto [kept, added] = blank.try_emplace(ConfigKey(config_bytes), ConfigFrom(config_bytes));
  if (core)
    *core = kept->second;
  else
    core.emplace(kept->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kConfigBytes) return 0;
  static std::optional<SimCore> pieces;
  static std::optional<SimCore> whole;
  Fresh(pieces, data);
  Fresh(whole, data);
  const std::uint8_t* stream = data + kConfigBytes;
  const std::size_t n = size - kConfigBytes;

  // In pieces: the piece lengths follow from the stream itself.
  Outcome in_pieces;
  for (std::size_t at = 0; at < n;) {
    const std::size_t piece = std::min<std::size_t>(n - at, 1 + stream[at] % 37);
    pieces->Feed(stream + at, piece);
    Collect(*pieces, in_pieces);
    at += piece;
  }

  Outcome at_once;
  whole->Feed(stream, n);
  Collect(*whole, at_once);

  if (in_pieces.transcript != at_once.transcript) Fail("transcript depends on the pieces");
  if (in_pieces.answers != at_once.answers) Fail("answers depend on the pieces");
  if (in_pieces.hung_up != at_once.hung_up || whole->HungUp() != at_once.hung_up)
    Fail("hang-up depends on the pieces");
  if (pieces->Flash() != whole->Flash()) Fail("flash depends on the pieces");
  if (at_once.answers.size() > n * kAnswerBytesPerInputByte + kAnswerBytesSlack)
    Fail("answers out of proportion to the input");
  return 0;
}
