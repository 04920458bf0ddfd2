// The simulated bridge's behaviour without any I/O: bytes from the host go in through
// Feed(); what the bridge would send back, the pauses between its answers, the
// transcript lines and the changed flash pages come out, to be collected by the caller.
// Any byte stream is accepted: nothing in here throws, aborts or grows without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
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
// What the AT firmware says while it cannot take a line; the line is dropped.
inline constexpr char kBusyAnswer[] = "busy p...\r\n";
// What the AT firmware prints once it has booted.
inline constexpr char kReadyLine[] = "\r\nready\r\n";
inline constexpr double kDefaultBootMs = 300.0;
// The ROM's boot messages at 74880 baud, as a 115200 line sees them: this many bytes.
inline constexpr std::size_t kBootNoiseBytes = 150;
// They come in pieces of this many bytes, each at the ROM's pace: 10 bits at 74880 baud.
inline constexpr std::size_t kBootNoiseChunk = 15;
inline constexpr double kRomByteMs = 10.0 * 1000.0 / 74880.0;
// The ESP8266's receive FIFO.
inline constexpr int kDefaultRxFifo = 128;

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
  // The first `busy_lines` set-up lines (see Phase::kSetup) are answered kBusyAnswer and
  // dropped, as AT firmware does while it is busy.
  int busy_lines = 0;
  bool flash_refused = false;  // "AT+FLASH=t" answered kLineError; the bridge stays in AT mode
  // >= 0: the first byte after HostOpened() (and after construction) reboots the bridge
  // as a reset on opening the port does (Reboot(Boot::Firmware, boot_noise_ms)); that
  // byte is lost.
  double boot_noise_ms = -1.0;
  // >= 0: while the bridge erases or programs a page, at most this many bytes of input
  // wait for it; the pause actions of those carry it as input_kept. -1: no limit.
  int rx_fifo = -1;
  // Faults of the line in the answers to page reads, each in about one page read of N
  // (0: never), drawn from a generator seeded with fault_seed, so that a run repeats
  // itself: one bit of the page's bytes flipped; the page whose number differs in one
  // nibble answered instead (a request frame's address spoiled on the way); one byte of
  // the answer lost. Each is noted in the transcript as "FAULT ...".
  int flip_data_one_in = 0;
  int flip_address_one_in = 0;
  int drop_byte_one_in = 0;
  std::uint32_t fault_seed = 1;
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
  // kPause: the bytes of input that may arrive and wait during the pause; the I/O layer
  // drops any beyond them (and says so in its transcript). -1: all wait.
  int input_kept = -1;
};

// How the chip comes up after a reset.
enum class Boot {
  Firmware,   // the AT firmware: boot noise, input lost for the boot time, then kReadyLine
  RomLoader,  // GPIO0 was low as the reset ended: boot noise, then no answer to anything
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

  // A host opened the port: with Config::boot_noise_ms, its first byte reboots the
  // bridge again.
  void HostOpened() { m_bootArmed = m_config.faults.boot_noise_ms >= 0.0; }

  // The chip restarts, as after a reset (the EN pin, or DTR/RTS through the board's
  // auto-reset circuit): AT mode, echo on, a half-received line, frame or page block
  // dropped. Actions: kBootNoiseBytes of noise in pieces of kBootNoiseChunk, each
  // followed by its time at the ROM's pace, then a pause of `boot_ms`; all input is lost
  // meanwhile (input_kept 0); then, for Boot::Firmware, kReadyLine. The
  // flash keeps its contents. Noted in the transcript as "BOOT firmware|rom-loader".
  // The noise is the ROM's and is sent whatever the faults say; kReadyLine is the
  // firmware's and is silenced or garbled as its answers are. A reboot that is armed
  // (HostOpened) is disarmed by any reboot: the reset it stands for has happened.
  void Reboot(Boot boot, double boot_ms);

  // Collected results since the last call of each; the caller empties them in order.
  std::vector<Action> TakeActions() { return std::exchange(m_actions, {}); }
  std::vector<std::string> TakeTranscript() { return std::exchange(m_transcript, {}); }
  // Changed flash ranges (offset, length), in the order the changes happened.
  std::vector<std::pair<std::size_t, std::size_t>> TakeFlashChanges() {
    return std::exchange(m_flashChanges, {});
  }

  bool InFlashMode() const { return m_flashMode; }
  bool InRomLoader() const { return m_romLoader; }
  bool Echoes() const { return m_echo; }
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
  std::vector<std::uint8_t> PageReadAnswer(int sector, int page);
  bool Chance(int one_in);

  bool Active(Phase fault) const;
  void Answer(std::vector<std::uint8_t> bytes, bool is_page_ack = false);
  // A pause of the answers; input_kept >= 0: the bridge is busy meanwhile and only
  // that many bytes of input wait for it (Action::input_kept).
  void Pause(double ms, int input_kept = -1);
  void Note(std::string line) { m_transcript.push_back(std::move(line)); }

  Config m_config;
  int m_pageReads = 0;  // page reads answered so far
  std::mt19937 m_lineFaults;  // draws the faults of page reads' answers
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

  bool m_bootArmed = false;    // the next byte reboots the bridge (boot_noise_ms)
  bool m_romLoader = false;    // booted into the ROM loader: nothing is answered
  bool m_echo = true;          // ATE0 turns it off, ATE1 on; --no-echo turns it off once
  bool m_noEchoApplied = false;
  int m_busyLeft = 0;          // set-up lines still to be answered busy
};

// "handshake", "setup" or "flash"; kNone for anything else.
Phase ParsePhase(const std::string& text);

}  // namespace tovrak_sim
