// The simulated bridge's behaviour without any I/O: bytes from the host go in through
// Feed(); what the bridge would send back, the pauses between its answers, the
// transcript lines and the changed flash pages come out, to be collected by the caller.
// Any byte stream is accepted: nothing in here throws, aborts or grows without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovrak_sim {

// ---- The bridge's own numbers and texts (kept apart from the host's on purpose) ------
inline constexpr int kSectors = 8;
inline constexpr int kPagesPerSector = 256;
inline constexpr std::size_t kPageBytes = 256;
inline constexpr std::size_t kFlashBytes = std::size_t(kSectors) * kPagesPerSector * kPageBytes;
inline constexpr std::size_t kFrameBytes = 8;
inline constexpr std::size_t kTrailerBytes = 4;
inline constexpr std::size_t kBlockBytes = kPageBytes + kTrailerBytes;  // after a 02 frame
inline constexpr std::uint8_t kTrailer[kTrailerBytes] = {0x55, 0xAA, 0x55, 0xAA};
inline constexpr std::uint8_t kErased = 0xFF;
inline constexpr std::size_t kMaxLine = 512;  // longer AT lines are cut (and get ERROR)

inline constexpr std::uint8_t kOpProgram = 0x02;
inline constexpr std::uint8_t kOpRead = 0x03;
inline constexpr std::uint8_t kOpErase = 0xC7;
inline constexpr std::uint8_t kOpLeave = 0x99;

inline constexpr char kAnswerPass[] = "pass";
inline constexpr char kAnswerFail[] = "fail";
inline constexpr char kLineOk[] = "\r\nOK\r\n";
inline constexpr char kLineError[] = "\r\nERROR\r\n";
inline constexpr char kSoftApAnswer[] = "+CWSAP:\"Tovrak\",\"\",1,0,1,0\r\n";
inline constexpr char kEchoTail[] = "\r\n";  // follows the echoed line and its CR
inline constexpr std::uint8_t kGarbageMask = 0x5A;  // garbage = the true answer XOR this
inline constexpr int kSplitAckPauseMs = 50;
inline constexpr int kSlowEraseMs = 12000;
// What the firmware prints unasked when a station joins its soft access point.
inline constexpr char kStationNote[] = "+STA_CONNECTED:\"02:00:00:00:00:01\"\r\n";

// From which point a fault applies; once reached, a phase stays reached.
enum class Phase { kNone, kHandshake, kSetup, kFlash };

struct Faults {
  Phase silent = Phase::kNone;
  Phase no_echo = Phase::kNone;
  Phase garbage = Phase::kNone;
  std::set<std::pair<int, int>> refused;  // (sector, page) answered "fail", not programmed
  // (sector, page) answered "pass" but stored with its first byte inverted: a page that
  // only a read-back tells from a good one
  std::set<std::pair<int, int>> corrupted;
  bool split_ack = false;                 // "pa", 50 ms, "ss"
  bool ack_crlf = false;                  // "pass\r\n"
  int hangup_after = -1;                  // page operations before hanging up; -1 never
  bool slow_erase = false;                // erase takes kSlowEraseMs
  int short_read = -1;                    // bytes answered per page read; -1 all 256
  int short_read_after = 0;               // page reads answered whole before short_read
  int late_line = -1;                     // AT line (1 = the first) answered late; -1 none
  double late_ms = 0.0;                   // by this much
  int note_line = -1;                     // AT line after whose answer kStationNote follows
  double note_ms = 0.0;                   // this long after that answer
};

struct Config {
  Faults faults;
  double program_ms = 0.0;  // pause before a page program's answer
  double erase_ms = 0.0;    // pause after an erase (input waits meanwhile)
};

// One step of what the bridge does towards the host, in order.
struct Action {
  enum class Kind { kSend, kPause, kHangup };
  Kind kind = Kind::kSend;
  std::vector<std::uint8_t> bytes;  // kSend
  double pause_ms = 0.0;            // kPause
};

class SimCore {
 public:
  explicit SimCore(Config config);

  // The flash as it stands; a caller with a flash file loads it here before feeding.
  std::vector<std::uint8_t>& Flash() { return m_flash; }

  void Feed(const std::uint8_t* data, std::size_t n);

  // A break on the line (the host sends one when it opens the port): a frame or a
  // page block half received is dropped, and reported; AT mode and flash mode stay as
  // they are, so a bridge whose host died in flash mode answers no AT until the
  // closing frame comes.
  void Break();

  // Collected results since the last call of each; the caller empties them in order.
  std::vector<Action> TakeActions() { return std::exchange(m_actions, {}); }
  std::vector<std::string> TakeTranscript() { return std::exchange(m_transcript, {}); }
  // Changed flash ranges (offset, length), in the order the changes happened.
  std::vector<std::pair<std::size_t, std::size_t>> TakeFlashChanges() {
    return std::exchange(m_flashChanges, {});
  }

  bool InFlashMode() const { return m_flashMode; }
  // Set once a hang-up was issued; later input is ignored.
  bool HungUp() const { return m_hungUp; }

 private:
  void FeedByte(std::uint8_t byte);
  void AtByte(std::uint8_t byte);
  void AtLine();
  void FlashByte(std::uint8_t byte);
  void Frame();
  void BlockDone();
  void PageOperationDone();
  void MaybeHangUp();
  void ReportStray(std::uint8_t byte);

  bool Active(Phase fault) const;
  void Answer(std::vector<std::uint8_t> bytes, bool is_page_ack = false);
  void Pause(double ms);
  void Note(std::string line) { m_transcript.push_back(std::move(line)); }

  Config m_config;
  int m_pageReads = 0;  // page reads answered so far
  std::vector<std::uint8_t> m_flash;
  std::vector<Action> m_actions;
  std::vector<std::string> m_transcript;
  std::vector<std::pair<std::size_t, std::size_t>> m_flashChanges;

  Phase m_reached = Phase::kNone;
  int m_plainAtLines = 0;      // lines reading exactly "AT"
  int m_atLines = 0;           // AT lines of any content
  bool m_swallowLf = false;    // an LF right after a line's CR is not part of anything
  std::vector<std::uint8_t> m_line;
  bool m_lineTooLong = false;

  bool m_flashMode = false;
  std::vector<std::uint8_t> m_frame;  // frame bytes so far, each in its place
  bool m_hunting = false;             // after a stray byte: waiting for a byte tagged 0
  bool m_collectingBlock = false;
  int m_blockSector = 0;
  int m_blockPage = 0;
  std::vector<std::uint8_t> m_block;

  int m_pageOperations = 0;
  bool m_hungUp = false;
};

// "handshake", "setup" or "flash"; kNone for anything else.
Phase ParsePhase(const std::string& text);

}  // namespace tovrak_sim
