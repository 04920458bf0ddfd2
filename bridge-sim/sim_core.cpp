#include "bridge-sim/sim_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovrak_sim {

namespace {

std::vector<std::uint8_t> Bytes(const char* text) {
  return std::vector<std::uint8_t>(text, text + std::strlen(text));
}

void Append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Transcript form of an AT line: printable ASCII as is, anything else as \xNN, so a
// line with control or 8-bit bytes still makes exactly one transcript line.
std::string Printable(const std::vector<std::uint8_t>& line) {
  std::string out;
  for (std::uint8_t b : line) {
    if (b >= 0x20 && b <= 0x7E) {
      out.push_back(char(b));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(b));
      out += hex;
    }
  }
  return out;
}

std::string HexByte(std::uint8_t b) {
  char hex[4];
  std::snprintf(hex, sizeof hex, "%02X", unsigned(b));
  return hex;
}

// The ROM's boot messages come at 74880 baud; a 115200 line makes noise of them. The
// noise is the same every time (a fixed xorshift sequence) and holds no letter at all,
// so no word the host looks for ("OK", "ready", "busy", "pass") can appear in it.
constexpr std::uint32_t kBootNoiseSeed = 0x74880u;
constexpr std::uint8_t kHighBit = 0x80;
constexpr std::uint8_t kAsciiCaseBit = 0x20;  // set in a lower-case letter

const std::vector<std::uint8_t>& BootNoise() {
  static const std::vector<std::uint8_t> noise = [] {
    std::vector<std::uint8_t> out;
    out.reserve(kBootNoiseBytes);
    std::uint32_t state = kBootNoiseSeed;
    while (out.size() < kBootNoiseBytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      auto b = std::uint8_t(state >> 24);
      const auto folded = std::uint8_t(b | kAsciiCaseBit);
      if (folded >= 'a' && folded <= 'z') b = std::uint8_t(b | kHighBit);
      out.push_back(b);
    }
    return out;
  }();
  return noise;
}

}  // namespace

Phase ParsePhase(const std::string& text) {
  if (text == "handshake") return Phase::kHandshake;
  if (text == "setup") return Phase::kSetup;
  if (text == "flash") return Phase::kFlash;
  return Phase::kNone;
}

SimCore::SimCore(Config config)
    : m_config(std::move(config)),
      m_lineFaults(m_config.faults.fault_seed),
      m_flash(kFlashBytes, kErased) {
  m_line.reserve(kMaxLine);
  m_frame.reserve(kFrameBytes);
  m_block.reserve(kBlockBytes);
  m_bootArmed = m_config.faults.boot_noise_ms >= 0.0;
  m_busyLeft = std::max(0, m_config.faults.busy_lines);
}

void SimCore::Feed(const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n && !m_hungUp; ++i) {
    // The reset of a host's open: its first byte meets a chip that is only starting.
    if (m_bootArmed) {
      Reboot(Boot::Firmware, m_config.faults.boot_noise_ms);
      continue;
    }
    if (m_romLoader) continue;  // the ROM loader answers nothing of ours
    FeedByte(data[i]);
  }
}

void SimCore::Reboot(Boot boot, double boot_ms) {
  if (m_hungUp) return;
  m_bootArmed = false;
  m_romLoader = boot == Boot::RomLoader;
  m_flashMode = false;
  m_echo = true;
  m_swallowLf = false;
  m_line.clear();
  m_lineTooLong = false;
  m_frame.clear();
  m_hunting = false;
  m_collectingBlock = false;
  m_block.clear();
  Note(m_romLoader ? "BOOT rom-loader" : "BOOT firmware");

  // Not an answer: the ROM prints it whatever the firmware would do, at its own pace
  // (74880 baud), so that it is still coming for a while after the reset.
  const std::vector<std::uint8_t>& noise = BootNoise();
  for (std::size_t at = 0; at < noise.size(); at += kBootNoiseChunk) {
    Action chunk;
    chunk.bytes.assign(noise.begin() + long(at),
                       noise.begin() + long(std::min(noise.size(), at + kBootNoiseChunk)));
    const double ms = double(chunk.bytes.size()) * kRomByteMs;
    m_actions.push_back(std::move(chunk));
    Pause(ms, 0);
  }
  Pause(boot_ms, 0);
  if (!m_romLoader) Answer(Bytes(kReadyLine));
}

void SimCore::FeedByte(std::uint8_t byte) {
  // The LF of "...\r\n" may arrive after "AT+FLASH=t\r" has already switched modes; it
  // belongs to the line, not to the frame stream.
  if (m_swallowLf) {
    m_swallowLf = false;
    if (byte == '\n') return;
  }
  if (m_flashMode)
    FlashByte(byte);
  else
    AtByte(byte);
}

bool SimCore::Active(Phase fault) const {
  return fault != Phase::kNone && m_reached >= fault;
}

void SimCore::Pause(double ms, int input_kept) {
  if (ms <= 0.0) return;
  Action action;
  action.kind = Action::Kind::kPause;
  action.pause_ms = ms;
  action.input_kept = input_kept;
  m_actions.push_back(std::move(action));
}

void SimCore::Answer(std::vector<std::uint8_t> bytes, bool is_page_ack) {
  if (Active(m_config.faults.silent)) return;
  const bool garbage = Active(m_config.faults.garbage);
  auto send = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    Action action;
    action.bytes.assign(bytes.data() + from, bytes.data() + to);
    if (garbage)
      for (auto& b : action.bytes) b ^= kGarbageMask;
    m_actions.push_back(std::move(action));
  };
  if (is_page_ack && m_config.faults.ack_crlf) Append(bytes, Bytes("\r\n"));
  if (is_page_ack && m_config.faults.split_ack && bytes.size() >= 2) {
    send(0, 2);
    Pause(kSplitAckPauseMs);
    send(2, bytes.size());
    return;
  }
  send(0, bytes.size());
}

// ---- AT mode -------------------------------------------------------------------------

void SimCore::AtByte(std::uint8_t byte) {
  if (byte == '\r') {
    AtLine();
    m_line.clear();
    m_lineTooLong = false;
    m_swallowLf = true;
    return;
  }
  if (m_line.size() < kMaxLine)
    m_line.push_back(byte);
  else
    m_lineTooLong = true;
}

void SimCore::AtLine() {
  const std::string text(m_line.begin(), m_line.end());
  Note("AT " + Printable(m_line));

  // Phases: the handshake starts with the first line, the set-up with the first line
  // after the third plain "AT"; the third "AT" itself still belongs to the handshake.
  ++m_atLines;
  if (m_reached < Phase::kHandshake) m_reached = Phase::kHandshake;
  if (m_plainAtLines >= 3 && m_reached < Phase::kSetup) m_reached = Phase::kSetup;
  if (text == "AT") ++m_plainAtLines;

  // The echo fault stands for a modem prober that sent ATE0 when the phase came: the
  // echo goes off once, and ATE1 (or a reboot) brings it back.
  if (!m_noEchoApplied && Active(m_config.faults.no_echo)) {
    m_noEchoApplied = true;
    m_echo = false;
  }
  // A busy firmware says so instead of echoing, and forgets the line.
  if (m_reached >= Phase::kSetup && m_busyLeft > 0) {
    --m_busyLeft;
    Answer(Bytes(kBusyAnswer));
    return;
  }

  // The firmware echoes the line through its CR, then CR LF, then answers.
  std::vector<std::uint8_t> reply;
  if (m_echo) {
    reply = m_line;
    reply.push_back('\r');
    Append(reply, Bytes(kEchoTail));
  }
  bool enter_flash = false;
  if (m_lineTooLong) {
    Append(reply, Bytes(kLineError));
  } else if (text == "AT" || StartsWith(text, "AT+CWSAP=") || StartsWith(text, "AT+CIPAP=")) {
    Append(reply, Bytes(kLineOk));
  } else if (text == "ATE0" || text == "ATE1") {
    Append(reply, Bytes(kLineOk));
    m_echo = text == "ATE1";  // from the next line on
  } else if (text == "AT+FLASH=t") {
    enter_flash = !m_config.faults.flash_refused;
    Append(reply, Bytes(enter_flash ? kLineOk : kLineError));
  } else if (text == "AT+CWSAP?") {
    Append(reply, Bytes(kSoftApAnswer));
    Append(reply, Bytes(kLineOk));
  } else {
    Append(reply, Bytes(kLineError));
  }
  // A late answer holds the input back like any pause: the bridge is busy meanwhile.
  if (m_atLines == m_config.faults.late_line) Pause(m_config.faults.late_ms);
  Answer(std::move(reply));
  if (m_atLines == m_config.faults.note_line) {
    Pause(m_config.faults.note_ms);
    Answer(Bytes(kStationNote));
  }

  if (enter_flash) {
    m_flashMode = true;
    m_reached = Phase::kFlash;
    m_frame.clear();
    m_hunting = false;
    m_collectingBlock = false;
    MaybeHangUp();  // --hangup-after 0 hangs up on entering flash mode
  }
}

// ---- Flash mode ----------------------------------------------------------------------

void SimCore::Break() {
  if (m_hungUp) return;
  if (m_collectingBlock) {
    Note("BREAK drops the page block of " + std::to_string(m_blockSector) + " " +
         std::to_string(m_blockPage) + " after " + std::to_string(m_block.size()) + " bytes");
    m_collectingBlock = false;
    m_block.clear();
  }
  if (!m_frame.empty()) {
    Note("BREAK drops a frame");
    for (std::uint8_t earlier : m_frame) ReportStray(earlier);
    m_frame.clear();
  }
  m_hunting = false;
}

void SimCore::ReportStray(std::uint8_t byte) { Note("STRAY " + HexByte(byte)); }

void SimCore::FlashByte(std::uint8_t byte) {
  // The page block is raw data: every byte belongs to it, whatever its low half.
  if (m_collectingBlock) {
    m_block.push_back(byte);
    if (m_block.size() == kBlockBytes) BlockDone();
    return;
  }
  const std::size_t tag = byte & 0x0F;
  if (m_hunting) {
    if (tag != 0) {
      ReportStray(byte);
      return;
    }
    m_hunting = false;
  } else if (tag != m_frame.size()) {
    // A frame broken off: its bytes so far are reported too, so nothing vanishes
    // silently. A byte tagged 0 starts the next frame at once.
    for (std::uint8_t earlier : m_frame) ReportStray(earlier);
    m_frame.clear();
    if (tag != 0) {
      ReportStray(byte);
      m_hunting = true;
      return;
    }
  }
  m_frame.push_back(byte);
  if (m_frame.size() == kFrameBytes) {
    Frame();
    m_frame.clear();
  }
}

void SimCore::Frame() {
  auto value = [&](int i) {
    return std::uint8_t((m_frame[2 * i] & 0xF0) | (m_frame[2 * i + 1] >> 4));
  };
  const std::uint8_t op = value(0);
  const int high = value(1);
  const int middle = value(2);
  const int low = value(3);
  Note("FRAME " + HexByte(op) + " " + std::to_string(high) + " " + std::to_string(middle) +
       " " + std::to_string(low));

  // high = sector, middle = page; the low byte is recorded but pages are always whole.
  const bool in_range = high < kSectors;
  switch (op) {
    case kOpProgram:
      m_collectingBlock = true;
      m_blockSector = high;
      m_blockPage = middle;
      m_block.clear();
      break;
    case kOpRead: {
      // Out of range: no answer, like a flash that is not there.
      if (in_range) Answer(PageReadAnswer(high, middle));
      PageOperationDone();
      break;
    }
    case kOpErase:
      std::fill(m_flash.begin(), m_flash.end(), kErased);
      m_flashChanges.emplace_back(0, kFlashBytes);
      Pause(m_config.faults.slow_erase ? double(kSlowEraseMs) : m_config.erase_ms,
            m_config.faults.rx_fifo);
      break;
    case kOpLeave:
      m_flashMode = false;
      break;
    default:
      break;  // unknown opcodes are recorded and ignored
  }
}

bool SimCore::Chance(int one_in) {
  return one_in > 0 && m_lineFaults() % std::uint32_t(one_in) == 0;
}

std::vector<std::uint8_t> SimCore::PageReadAnswer(int sector, int page) {
  const Faults& faults = m_config.faults;
  const std::string where = std::to_string(sector) + " " + std::to_string(page);
  int page_read = page;
  if (Chance(faults.flip_address_one_in)) {
    // One of the two nibbles of the page number, changed to any other value.
    constexpr std::uint32_t kNibbleValues = 15;
    const int shift = int(m_lineFaults() % 2) * 4;
    const int change = int(1 + m_lineFaults() % kNibbleValues) << shift;
    page_read = page ^ change;
    Note("FAULT flip-address " + where + " answered with page " + std::to_string(page_read));
  }
  const std::size_t offset =
      (std::size_t(sector) * kPagesPerSector + std::size_t(page_read)) * kPageBytes;
  std::vector<std::uint8_t> bytes(m_flash.begin() + long(offset),
                                  m_flash.begin() + long(offset + kPageBytes));
  if (faults.short_read >= 0 && m_pageReads >= faults.short_read_after)
    bytes.resize(std::min(bytes.size(), std::size_t(faults.short_read)));
  ++m_pageReads;
  if (!bytes.empty() && Chance(faults.flip_data_one_in)) {
    const std::size_t at = m_lineFaults() % bytes.size();
    const int bit = int(m_lineFaults() % 8);
    bytes[at] = std::uint8_t(bytes[at] ^ (1u << bit));
    Note("FAULT flip-data " + where + " byte " + std::to_string(at) + " bit " + std::to_string(bit));
  }
  if (!bytes.empty() && Chance(faults.drop_byte_one_in)) {
    const std::size_t at = m_lineFaults() % bytes.size();
    bytes.erase(bytes.begin() + long(at));
    Note("FAULT drop-byte " + where + " byte " + std::to_string(at));
  }
  return bytes;
}

void SimCore::BlockDone() {
  m_collectingBlock = false;
  const bool trailer_ok = std::equal(std::begin(kTrailer), std::end(kTrailer),
                                     m_block.begin() + long(kPageBytes));
  Note("PAGE " + std::to_string(m_blockSector) + " " + std::to_string(m_blockPage) +
       (trailer_ok ? " trailer-ok" : " trailer-bad"));

  const bool in_range = m_blockSector < kSectors;
  const bool refused = m_config.faults.refused.count({m_blockSector, m_blockPage}) > 0;
  if (!in_range || refused) {
    Answer(Bytes(kAnswerFail), true);
  } else {
    // NOR flash: programming only clears bits.
    const std::size_t offset =
        (std::size_t(m_blockSector) * kPagesPerSector + std::size_t(m_blockPage)) * kPageBytes;
    for (std::size_t i = 0; i < kPageBytes; ++i) m_flash[offset + i] &= m_block[i];
    if (m_config.faults.corrupted.count({m_blockSector, m_blockPage}) > 0)
      m_flash[offset] = std::uint8_t(~m_block[0]);
    m_flashChanges.emplace_back(offset, kPageBytes);
    Pause(m_config.program_ms, m_config.faults.rx_fifo);
    Answer(Bytes(kAnswerPass), true);
  }
  PageOperationDone();
}

void SimCore::PageOperationDone() {
  ++m_pageOperations;
  MaybeHangUp();
}

void SimCore::MaybeHangUp() {
  if (m_hungUp || m_config.faults.hangup_after < 0) return;
  if (m_pageOperations < m_config.faults.hangup_after) return;
  m_hungUp = true;
  Action action;
  action.kind = Action::Kind::kHangup;
  m_actions.push_back(std::move(action));
}

}  // namespace tovrak_sim
