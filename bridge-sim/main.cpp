// tovrak-bridge-sim: serves the simulated bridge on a pseudo-terminal until SIGTERM,
// SIGINT or SIGHUP. The bridge's behaviour is SimCore; this file is the I/O around it:
// the pty, the flash file, the transcript, the line timing and the signals.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bridge-sim/sim_core.h"

namespace {

using tovrak_sim::Action;
using tovrak_sim::Phase;

constexpr std::int64_t kNsPerMs = 1000000;
// One byte on a 115200 8N1 line: start bit, 8 data bits, stop bit.
constexpr std::int64_t kByteTimeNs = 10LL * 1000000000LL / 115200LL;  // 86805 ns
// The shortest wait of the serving loop: well under a byte time, so that nothing
// waits for the loop longer than the line would make it wait.
constexpr std::int64_t kMinWaitNs = 20000;
// With line timing the loop wakes for this many bytes each way (about 0.35 ms of
// line), not for every byte; what a byte sets off starts at the byte's own time all
// the same, and the last byte of an answer leaves at its own time.
constexpr std::size_t kBurstBytes = 4;
constexpr std::int64_t kHangupDrainLimitNs = 2000000000;  // how long a hang-up waits for the host to read
constexpr std::int64_t kHangupArrivalLimitNs = 200000000;  // and for its last answer to reach the line
constexpr double kDefaultProgramMs = 1.5;      // typical page program of a 4 Mbit SPI NOR
// A full-speed USB serial adapter (FTDI) sends 64-byte packets with 2 status bytes.
constexpr std::size_t kUsbPacketBytes = 62;
constexpr long kMaxLatencyTimerMs = 255;
constexpr long kMaxRxFifo = 4096;
constexpr long kMaxFaultOneIn = 1000000;  // --flip-data and the like: one page read in N
constexpr long kMaxFaultSeed = 4294967295L;
constexpr int kExitUsage = 64;  // EX_USAGE, as tovraktool-cli
constexpr int kExitFailure = 1;

const char kHelp[] =
    "Usage: tovrak-bridge-sim [options]\n"
    "\n"
    "Takes the place of the bridge board on a pseudo-terminal, so that tovraktool and\n"
    "tovraktool-cli can be tried without any hardware. Prints the pty's slave path as\n"
    "the first line on stdout, then serves until SIGTERM, SIGINT or SIGHUP (exit status\n"
    "0; the --link symlink is removed on every way out). Exit status 1: it could not\n"
    "start (pty, flash file, transcript); 64: usage error.\n"
    "\n"
    "AT mode: each line (ended by CR; an LF right after it is dropped) is echoed through\n"
    "its CR, followed by CR LF and the answer:\n"
    "  AT, AT+CWSAP=..., AT+CIPAP=...   \\r\\nOK\\r\\n\n"
    "  ATE0, ATE1                       \\r\\nOK\\r\\n; echo off (ATE0) or on (ATE1) from the\n"
    "                                   next line on (on again after a reboot)\n"
    "  AT+CWSAP?                        +CWSAP:\"Tovrak\",\"\",1,0,1,0\\r\\n then \\r\\nOK\\r\\n\n"
    "  AT+FLASH=t                       \\r\\nOK\\r\\n, then flash mode\n"
    "  anything else (or over 512 bytes) \\r\\nERROR\\r\\n\n"
    "\n"
    "Flash mode: 8-byte frames, each byte's low half its position 0..7, the values in its\n"
    "high halves (opcode, sector, page, low byte). A byte out of place is reported (with\n"
    "the bytes of the frame it broke off) as STRAY and the decoder waits for a byte\n"
    "tagged 0.\n"
    "  02 S P 0  takes the next 260 raw bytes (page + trailer 55 AA 55 AA), programs the\n"
    "            page with NOR semantics (bits only go 1 -> 0) and answers \"pass\". A bad\n"
    "            trailer is reported (trailer-bad) and the page is still programmed.\n"
    "            Sector >= 8: the block is taken, nothing programmed, answer \"fail\".\n"
    "  03 S P 0  answers the page's 256 bytes. Sector >= 8: no answer.\n"
    "  C7 0 0 0  erases the whole flash to FF, no answer (input waits while erasing).\n"
    "  99 x x x  leaves flash mode, no answer.\n"
    "  others    recorded, ignored. The low address byte is recorded but ignored.\n"
    "Flash mode lasts until the closing frame, across host connections: a host that\n"
    "dies in flash mode leaves a bridge that answers no AT (its bytes are STRAY).\n"
    "A host's purge of the line (tcflush) stands for the break the host sends just\n"
    "before it on opening: a frame or a page block half received is dropped and\n"
    "reported (BREAK ...).\n"
    "\n"
    "Options:\n"
    "  --link PATH        symlink PATH to the pty slave (an old symlink there is replaced)\n"
    "  --flash FILE       the 512 KiB flash as a file, written through on every change;\n"
    "                     created blank (FF) when missing; another size: refuse to start.\n"
    "                     Without it the flash lives in memory.\n"
    "  --transcript FILE  one line per event, flushed per line:\n"
    "                       AT <line>   (bytes outside 0x20..0x7E as \\xNN)\n"
    "                       FRAME <OP> <high> <middle> <low>   (OP hex, others decimal)\n"
    "                       PAGE <sector> <page> trailer-ok|trailer-bad\n"
    "                       STRAY <hex>\n"
    "                       BREAK drops ...   (what a break cut off)\n"
    "                       BOOT firmware   (--boot-noise: the bridge was reset)\n"
    "                       LOST <n>   (--boot-noise, --rx-fifo: n bytes of input lost\n"
    "                                  while the bridge was busy; one line at the end\n"
    "                                  of each busy time that lost any)\n"
    "                       FAULT flip-data|flip-address|drop-byte <sector> <page> ...\n"
    "                       HANGUP\n"
    "  --baud-timing      bytes take 86.8 us each in both directions (115200 8N1), and a\n"
    "                     page program takes --program-ms\n"
    "  --program-ms X     page program time with --baud-timing (default 1.5)\n"
    "  --erase-ms N       erase time (default 0)\n"
    "  --latency-timer MS bytes to the host leave in USB packets, as a USB serial\n"
    "                     adapter sends them: 62 bytes as soon as they wait, fewer when\n"
    "                     the adapter's free-running timer ticks (every MS ms since the\n"
    "                     start, 1..255; FTDI's default is 16, 1 once low latency is set)\n"
    "  --boot-noise[=MS]  the first byte after each open of the port by a host resets\n"
    "                     the bridge, as the auto-reset of a board does: 150 bytes of\n"
    "                     noise follow at once (the ROM's 74880-baud messages), and\n"
    "                     \\r\\nready\\r\\n MS ms after them (default 300); the input\n"
    "                     from that byte to the ready line is lost. Then AT mode, echo\n"
    "                     on, flash mode left (BOOT, LOST)\n"
    "Faults (PHASE: handshake = from the first AT line, setup = from the first line after\n"
    "the third plain \"AT\", flash = from entering flash mode; default handshake; once\n"
    "reached, a phase stays in force, also back in AT mode):\n"
    "  --silent[=PHASE]   never answers\n"
    "  --no-echo[=PHASE]  once PHASE is reached the echo is off, as a modem prober's\n"
    "                     ATE0 leaves it: AT answers without the echoed line (its CR\n"
    "                     and CR LF) until ATE1 or a reboot\n"
    "  --garbage[=PHASE]  every answer replaced by as many garbage bytes (XOR 0x5A)\n"
    "  --refuse S:P       page program of sector S page P answered \"fail\", page left\n"
    "                     unchanged (repeatable)\n"
    "  --corrupt S:P      page program of sector S page P answered \"pass\", its first\n"
    "                     byte stored inverted (repeatable)\n"
    "  --split-ack        page acknowledgement as \"pa\", 50 ms pause, \"ss\"\n"
    "  --ack-crlf         page acknowledgement \"pass\\r\\n\"\n"
    "  --hangup-after N   after N page operations (program or read; 0 = on entering\n"
    "                     flash mode) writes HANGUP, closes the pty and exits with 0\n"
    "  --slow-erase       erase takes 12 s\n"
    "  --short-read N     page reads answer only the first N bytes\n"
    "  --flip-data N      about one page read in N has one bit of its answer flipped\n"
    "  --flip-address N   about one page read in N is answered with another page of its\n"
    "                     sector, one whose number differs in one nibble (an address\n"
    "                     spoiled on the line)\n"
    "  --drop-byte N      about one page read in N loses one byte of its answer\n"
    "  --fault-seed S     the seed that draws the pages, bits and bytes of --flip-data,\n"
    "                     --flip-address and --drop-byte (default 1): the same seed, the\n"
    "                     same faults (FAULT)\n"
    "  --late-reply N:MS  the answer to AT line N (1 = the first line since start)\n"
    "                     comes MS ms late; input waits meanwhile\n"
    "  --unsolicited N:MS MS ms after its answer to AT line N the bridge sends\n"
    "                     +STA_CONNECTED:\"02:00:00:00:00:01\" CR LF unasked; input\n"
    "                     waits meanwhile\n"
    "  --busy N           the first N set-up lines (from the first line after the third\n"
    "                     plain \"AT\") are answered busy p... CR LF, without echo, and\n"
    "                     dropped (a busy AT+FLASH=t leaves the bridge in AT mode)\n"
    "  --flash-refused    AT+FLASH=t answered \\r\\nERROR\\r\\n; the bridge stays in AT mode\n"
    "  --rx-fifo N        while the bridge erases or programs a page it reads no input:\n"
    "                     of the bytes that arrive from the start of that work to its\n"
    "                     end it keeps N (0..4096; the ESP8266's receive FIFO holds 128)\n"
    "                     and loses the rest (LOST); without it all of them wait\n"
    "  --help             this text\n"
    "  --version          the version\n";

// ---- Resources -------------------------------------------------------------------------

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  void Reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

// Removes the symlink on every way out of main, the fatal ones included.
class LinkGuard {
 public:
  ~LinkGuard() {
    if (!m_path.empty()) unlink(m_path.c_str());
  }
  void Set(std::string path) { m_path = std::move(path); }

 private:
  std::string m_path;
};

class Transcript {
 public:
  ~Transcript() {
    if (m_file) std::fclose(m_file);
  }
  bool Open(const std::string& path) {
    m_file = std::fopen(path.c_str(), "w");
    return m_file != nullptr;
  }
  // Flushed per line: tests and users read it while the simulator runs.
  void Line(const std::string& text) {
    if (!m_file) return;
    std::fputs(text.c_str(), m_file);
    std::fputc('\n', m_file);
    std::fflush(m_file);
  }

 private:
  std::FILE* m_file = nullptr;
};

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// ---- Options ---------------------------------------------------------------------------

struct Options {
  std::string link;
  std::string flash;
  std::string transcript;
  bool baud_timing = false;
  double program_ms = kDefaultProgramMs;
  int latency_timer_ms = 0;  // 0: bytes go to the host at once
  tovrak_sim::Config config;
};

bool ParseNumber(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

bool ParseMs(const char* text, double* out) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= 0.0) || value > 3600000.0)
    return false;
  *out = value;
  return true;
}

// "N:MS": an AT line number (from 1) and a time in milliseconds.
bool ParseLineAndMs(const char* text, int* line, double* ms) {
  const std::string value = text;
  const auto colon = value.find(':');
  long number = 0;
  if (colon == std::string::npos ||
      !ParseNumber(value.substr(0, colon).c_str(), 1, 1000000, &number) ||
      !ParseMs(value.substr(colon + 1).c_str(), ms))
    return false;
  *line = int(number);
  return true;
}

bool ParsePhaseArg(const char* text, Phase* out) {
  *out = text ? tovrak_sim::ParsePhase(text) : Phase::kHandshake;
  return *out != Phase::kNone;
}

// Returns -1 to go on, otherwise the exit status.
int ParseOptions(int argc, char** argv, Options* options) {
  enum {
    kLink = 1000, kFlash, kTranscript, kBaud, kProgramMs, kEraseMs, kSilent, kNoEcho,
    kGarbage, kRefuse, kCorrupt, kSplitAck, kAckCrlf, kHangup, kSlowErase, kShortRead, kLateReply,
    kUnsolicited, kLatencyTimer, kBootNoise, kBusy, kFlashRefused, kRxFifo, kFlipData,
    kFlipAddress, kDropByte, kFaultSeed, kHelpOpt,
    kVersionOpt
  };
  static const option kLong[] = {
      {"link", required_argument, nullptr, kLink},
      {"flash", required_argument, nullptr, kFlash},
      {"transcript", required_argument, nullptr, kTranscript},
      {"baud-timing", no_argument, nullptr, kBaud},
      {"program-ms", required_argument, nullptr, kProgramMs},
      {"erase-ms", required_argument, nullptr, kEraseMs},
      {"silent", optional_argument, nullptr, kSilent},
      {"no-echo", optional_argument, nullptr, kNoEcho},
      {"garbage", optional_argument, nullptr, kGarbage},
      {"refuse", required_argument, nullptr, kRefuse},
      {"corrupt", required_argument, nullptr, kCorrupt},
      {"split-ack", no_argument, nullptr, kSplitAck},
      {"ack-crlf", no_argument, nullptr, kAckCrlf},
      {"hangup-after", required_argument, nullptr, kHangup},
      {"slow-erase", no_argument, nullptr, kSlowErase},
      {"short-read", required_argument, nullptr, kShortRead},
      {"late-reply", required_argument, nullptr, kLateReply},
      {"unsolicited", required_argument, nullptr, kUnsolicited},
      {"latency-timer", required_argument, nullptr, kLatencyTimer},
      {"boot-noise", optional_argument, nullptr, kBootNoise},
      {"busy", required_argument, nullptr, kBusy},
      {"flash-refused", no_argument, nullptr, kFlashRefused},
      {"rx-fifo", required_argument, nullptr, kRxFifo},
      {"flip-data", required_argument, nullptr, kFlipData},
      {"flip-address", required_argument, nullptr, kFlipAddress},
      {"drop-byte", required_argument, nullptr, kDropByte},
      {"fault-seed", required_argument, nullptr, kFaultSeed},
      {"help", no_argument, nullptr, kHelpOpt},
      {"version", no_argument, nullptr, kVersionOpt},
      {nullptr, 0, nullptr, 0}};
  auto& faults = options->config.faults;
  auto bad = [](const char* what, const char* value) {
    std::fprintf(stderr, "tovrak-bridge-sim: bad value for --%s: '%s' (see --help)\n", what,
                 value ? value : "");
    return kExitUsage;
  };
  opterr = 1;
  int c = 0;
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    long number = 0;
    switch (c) {
      case kLink: options->link = optarg; break;
      case kFlash: options->flash = optarg; break;
      case kTranscript: options->transcript = optarg; break;
      case kBaud: options->baud_timing = true; break;
      case kProgramMs:
        if (!ParseMs(optarg, &options->program_ms)) return bad("program-ms", optarg);
        break;
      case kEraseMs:
        if (!ParseMs(optarg, &options->config.erase_ms)) return bad("erase-ms", optarg);
        break;
      case kSilent:
        if (!ParsePhaseArg(optarg, &faults.silent)) return bad("silent", optarg);
        break;
      case kNoEcho:
        if (!ParsePhaseArg(optarg, &faults.no_echo)) return bad("no-echo", optarg);
        break;
      case kGarbage:
        if (!ParsePhaseArg(optarg, &faults.garbage)) return bad("garbage", optarg);
        break;
      case kRefuse:
      case kCorrupt: {
        const char* name = c == kRefuse ? "refuse" : "corrupt";
        std::string text = optarg;
        auto colon = text.find(':');
        long sector = 0, page = 0;
        if (colon == std::string::npos ||
            !ParseNumber(text.substr(0, colon).c_str(), 0, 255, &sector) ||
            !ParseNumber(text.substr(colon + 1).c_str(), 0, 255, &page))
          return bad(name, optarg);
        (c == kRefuse ? faults.refused : faults.corrupted).insert({int(sector), int(page)});
        break;
      }
      case kSplitAck: faults.split_ack = true; break;
      case kAckCrlf: faults.ack_crlf = true; break;
      case kHangup:
        if (!ParseNumber(optarg, 0, 1000000, &number)) return bad("hangup-after", optarg);
        faults.hangup_after = int(number);
        break;
      case kSlowErase: faults.slow_erase = true; break;
      case kShortRead:
        if (!ParseNumber(optarg, 0, 256, &number)) return bad("short-read", optarg);
        faults.short_read = int(number);
        break;
      case kLateReply:
        if (!ParseLineAndMs(optarg, &faults.late_line, &faults.late_ms))
          return bad("late-reply", optarg);
        break;
      case kUnsolicited:
        if (!ParseLineAndMs(optarg, &faults.note_line, &faults.note_ms))
          return bad("unsolicited", optarg);
        break;
      case kLatencyTimer:
        if (!ParseNumber(optarg, 1, kMaxLatencyTimerMs, &number))
          return bad("latency-timer", optarg);
        options->latency_timer_ms = int(number);
        break;
      case kBootNoise:
        faults.boot_noise_ms = tovrak_sim::kDefaultBootMs;
        if (optarg && !ParseMs(optarg, &faults.boot_noise_ms)) return bad("boot-noise", optarg);
        break;
      case kBusy:
        if (!ParseNumber(optarg, 0, 1000000, &number)) return bad("busy", optarg);
        faults.busy_lines = int(number);
        break;
      case kFlashRefused: faults.flash_refused = true; break;
      case kRxFifo:
        if (!ParseNumber(optarg, 0, kMaxRxFifo, &number)) return bad("rx-fifo", optarg);
        faults.rx_fifo = int(number);
        break;
      case kFlipData:
      case kFlipAddress:
      case kDropByte: {
        const char* name = c == kFlipData ? "flip-data" : c == kFlipAddress ? "flip-address" : "drop-byte";
        if (!ParseNumber(optarg, 1, kMaxFaultOneIn, &number)) return bad(name, optarg);
        (c == kFlipData      ? faults.flip_data_one_in
         : c == kFlipAddress ? faults.flip_address_one_in
                             : faults.drop_byte_one_in) = int(number);
        break;
      }
      case kFaultSeed:
        if (!ParseNumber(optarg, 0, kMaxFaultSeed, &number)) return bad("fault-seed", optarg);
        faults.fault_seed = std::uint32_t(number);
        break;
      case kHelpOpt: std::fputs(kHelp, stdout); return 0;
      case kVersionOpt: std::printf("tovrak-bridge-sim %s\n", TOVRAK_PROGRAM_VERSION); return 0;
      default: return kExitUsage;  // getopt has said what was wrong
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "tovrak-bridge-sim: unexpected argument '%s' (see --help)\n",
                 argv[optind]);
    return kExitUsage;
  }
  options->config.program_ms = options->baud_timing ? options->program_ms : 0.0;
  return -1;
}

// ---- Set-up ----------------------------------------------------------------------------

// Opens or creates the flash file and loads it into `flash`.
bool OpenFlashFile(const std::string& path, std::vector<std::uint8_t>& flash, UniqueFd* fd) {
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!file.Valid()) {
    std::fprintf(stderr, "tovrak-bridge-sim: cannot open flash file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  struct stat info{};
  if (fstat(file.Get(), &info) != 0) return false;
  if (info.st_size == 0) {
    // New (or empty) file: a blank flash.
    if (pwrite(file.Get(), flash.data(), flash.size(), 0) != ssize_t(flash.size())) {
      std::fprintf(stderr, "tovrak-bridge-sim: cannot write flash file %s\n", path.c_str());
      return false;
    }
  } else if (std::size_t(info.st_size) != tovrak_sim::kFlashBytes) {
    std::fprintf(stderr,
                 "tovrak-bridge-sim: flash file %s holds %lld bytes, not %zu; not using it\n",
                 path.c_str(), static_cast<long long>(info.st_size), tovrak_sim::kFlashBytes);
    return false;
  } else if (pread(file.Get(), flash.data(), flash.size(), 0) != ssize_t(flash.size())) {
    std::fprintf(stderr, "tovrak-bridge-sim: cannot read flash file %s\n", path.c_str());
    return false;
  }
  *fd = std::move(file);
  return true;
}

struct Pty {
  UniqueFd master;
  UniqueFd slave;  // held open so the pty never reports hang-up between host opens
  std::string slave_path;
};

bool OpenPty(Pty* pty) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid() || grantpt(master.Get()) != 0 || unlockpt(master.Get()) != 0) return false;
  char name[128];
  if (ptsname_r(master.Get(), name, sizeof name) != 0) return false;
  // Opened before any host: TIOCEXCL set later by a host stops only later opens, and
  // this descriptor takes no flock, so it never stands in a host's way.
  UniqueFd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.Valid()) return false;
  termios tio{};
  if (tcgetattr(slave.Get(), &tio) != 0) return false;
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tio.c_cflag |= CLOCAL | CREAD;
  if (tcsetattr(slave.Get(), TCSANOW, &tio) != 0) return false;
  int packet_mode = 1;
  if (ioctl(master.Get(), TIOCPKT, &packet_mode) != 0) return false;
  int flags = fcntl(master.Get(), F_GETFL);
  if (flags < 0 || fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  pty->master = std::move(master);
  pty->slave = std::move(slave);
  pty->slave_path = name;
  return true;
}

bool MakeLink(const std::string& link, const std::string& target) {
  struct stat info{};
  if (lstat(link.c_str(), &info) == 0) {
    if (!S_ISLNK(info.st_mode)) {
      std::fprintf(stderr, "tovrak-bridge-sim: %s exists and is not a symlink\n", link.c_str());
      return false;
    }
    unlink(link.c_str());  // a symlink left by an earlier run
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "tovrak-bridge-sim: cannot create symlink %s: %s\n", link.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

// ---- The serving loop ------------------------------------------------------------------

struct Incoming {
  std::uint8_t byte;
  std::int64_t arrival_ns;  // when the byte's stop bit would have passed on a real line
  bool is_break = false;    // a host opened the line: a break, not a byte
  std::int64_t received_ns = 0;  // when it was read from the master
};

class Server {
 public:
  Server(const Options& options, tovrak_sim::SimCore& core, Pty& pty, Transcript& transcript,
         UniqueFd& flash_fd)
      : m_options(options), m_core(core), m_pty(pty), m_transcript(transcript),
        m_flashFd(flash_fd) {}

  // Serves until a signal or a hang-up; returns the exit status.
  int Run(int signal_fd, int inotify_fd);

 private:
  void FeedDueInput(std::int64_t now);
  void Collect();
  // Carries out actions; returns the time of the next thing due, or -1 when waiting
  // for input only. Sets m_hangup when the bridge hangs up.
  std::int64_t RunActions(std::int64_t now, bool* want_write);
  // Puts bytes on their way to the host: straight to the master, or with
  // --latency-timer into the adapter's buffer. Returns how many were taken; 0 when the
  // host's side is full (wait until the master takes more).
  std::size_t Emit(const std::uint8_t* data, std::size_t count, std::int64_t now);
  // Writes the adapter's buffer to the master in one go; false when some had to stay.
  bool WriteAdapterBuffer();
  // With --latency-timer: sends what the adapter holds once its tick has come. Returns
  // the time of that tick while bytes wait for it, else -1.
  std::int64_t ServeLatencyTimer(std::int64_t now, bool* want_write);
  std::int64_t NextTick(std::int64_t now) const;
  void FlushAdapterForHangup();  // bounded, as the drain after it
  // While the bridge is busy (a pause with input_kept >= 0) the bytes behind the one
  // that made it busy meet a receive FIFO of input_kept bytes until the pause ends.
  void OpenFifoWindow();
  void JudgeInput();
  void CloseFifoWindow();
  void WatchHostOpens(int inotify_fd);
  void ReadHostBytes();
  void AwaitHostDrained();  // bounded wait until the host has read what was sent

  struct FifoWindow {
    bool open = false;
    std::int64_t end_ns = -1;  // the end of the busy pause, once it has begun
    int room = 0;              // bytes the FIFO still takes
    long lost = 0;
    std::size_t judged = 0;    // m_input's first entries, already kept
  };

  const Options& m_options;
  tovrak_sim::SimCore& m_core;
  Pty& m_pty;
  Transcript& m_transcript;
  UniqueFd& m_flashFd;

  std::deque<Incoming> m_input;
  std::int64_t m_inputClock = 0;   // arrival time of the last byte received
  std::deque<Action> m_actions;
  std::size_t m_sent = 0;          // bytes of the front kSend action already written
  std::int64_t m_pauseEnd = -1;    // end of the front kPause action once it has begun
  std::int64_t m_outputClock = 0;  // when the line finishes the last byte written
  bool m_sendBegun = false;        // the front kSend action has its place on the line
  // With line timing: when the front action may begin (the arrival of the byte that
  // set it off, the end of the pause or answer before it), which is not later than
  // the loop's wake-up that carries it out.
  std::int64_t m_actionsFrom = 0;
  bool m_hangup = false;
  int m_hostOpens = 0;
  FifoWindow m_fifo;
  // The USB adapter (--latency-timer): the bytes of its next packet, the tick that
  // sends them, and whether the master left part of a packet unwritten.
  std::vector<std::uint8_t> m_adapter;
  std::int64_t m_adapterTick = -1;
  bool m_adapterStuck = false;
  const std::int64_t m_startNs = NowNs();  // the adapter's timer runs from here
};

void Server::Collect() {
  for (auto& line : m_core.TakeTranscript()) m_transcript.Line(line);
  if (m_flashFd.Valid()) {
    const auto& flash = m_core.Flash();
    for (auto [offset, length] : m_core.TakeFlashChanges()) {
      if (pwrite(m_flashFd.Get(), flash.data() + offset, length, off_t(offset)) !=
          ssize_t(length))
        std::fprintf(stderr, "tovrak-bridge-sim: flash file write failed: %s\n",
                     std::strerror(errno));
    }
  } else {
    m_core.TakeFlashChanges();
  }
  for (auto& action : m_core.TakeActions()) m_actions.push_back(std::move(action));
}

void Server::FeedDueInput(std::int64_t now) {
  // A pause (erase, page program, split acknowledgement) holds the input back: the
  // bridge is busy and the bytes wait in the line's queue.
  auto pausing = [&] {
    for (const auto& a : m_actions)
      if (a.kind != Action::Kind::kSend) return true;
    return false;
  };
  while (!m_input.empty() && !pausing()) {
    if (m_options.baud_timing && m_input.front().arrival_ns > now) break;
    const Incoming in = m_input.front();
    m_input.pop_front();
    const bool idle = m_actions.empty();
    if (in.is_break)
      m_core.Break();
    else
      m_core.Feed(&in.byte, 1);
    Collect();
    if (idle) m_actionsFrom = m_options.baud_timing ? in.arrival_ns : now;
    OpenFifoWindow();
  }
}

// The bridge is busy from the byte that started the work (the erase frame, the last
// byte of a page block, the byte a reset met), not only once the answers before the
// pause have left: every byte behind that one that arrives before the pause ends is
// for the FIFO. Whether it fits is judged once the pause has begun and its end is known.
void Server::OpenFifoWindow() {
  if (m_fifo.open) return;
  for (const auto& a : m_actions) {
    if (a.kind == Action::Kind::kPause && a.input_kept >= 0) {
      m_fifo = FifoWindow{};
      m_fifo.open = true;
      m_fifo.room = a.input_kept;
      return;
    }
  }
}

// The input is not fed while the window is open, so m_input's front stays where the
// window found it, and the entries judged before stay judged.
void Server::JudgeInput() {
  std::size_t kept = m_fifo.judged;
  for (std::size_t i = m_fifo.judged; i < m_input.size(); ++i) {
    const Incoming in = m_input[i];
    const std::int64_t arrival = m_options.baud_timing ? in.arrival_ns : in.received_ns;
    if (!in.is_break && arrival < m_fifo.end_ns) {
      if (m_fifo.room == 0) {
        ++m_fifo.lost;
        continue;
      }
      --m_fifo.room;
    }
    m_input[kept++] = in;
  }
  m_input.resize(kept);
  m_fifo.judged = kept;
}

void Server::CloseFifoWindow() {
  if (m_fifo.lost > 0) m_transcript.Line("LOST " + std::to_string(m_fifo.lost));
  m_fifo = FifoWindow{};
}

std::int64_t Server::RunActions(std::int64_t now, bool* want_write) {
  *want_write = false;
  while (!m_actions.empty()) {
    Action& front = m_actions.front();
    if (front.kind == Action::Kind::kHangup) {
      m_hangup = true;
      return -1;
    }
    const std::int64_t start = m_options.baud_timing ? std::min(now, m_actionsFrom) : now;
    if (front.kind == Action::Kind::kPause) {
      if (m_pauseEnd < 0) {
        m_pauseEnd = start + std::int64_t(front.pause_ms * double(kNsPerMs));
        if (front.input_kept >= 0) {
          if (!m_fifo.open) {
            m_fifo = FifoWindow{};
            m_fifo.open = true;
            m_fifo.room = front.input_kept;
          }
          m_fifo.end_ns = m_pauseEnd;
          JudgeInput();
        }
      }
      if (now < m_pauseEnd) return m_pauseEnd;
      if (front.input_kept >= 0) CloseFifoWindow();
      m_actionsFrom = m_pauseEnd;
      m_pauseEnd = -1;
      m_actions.pop_front();
      continue;
    }
    // kSend: with line timing, a byte may go once the line has carried the one before.
    std::size_t count = front.bytes.size() - m_sent;
    if (m_options.baud_timing) {
      // An idle line starts carrying the answer when it may begin; its first byte is
      // there one byte time later.
      if (m_sent == 0 && !m_sendBegun) {
        m_outputClock = std::max(m_outputClock, start);
        m_sendBegun = true;
      }
      std::size_t due = 0;
      while (due < count && m_outputClock + std::int64_t(due + 1) * kByteTimeNs <= now) ++due;
      if (due == 0) return m_outputClock + std::int64_t(std::min(count, kBurstBytes)) * kByteTimeNs;
      count = due;
    }
    const std::size_t taken = Emit(front.bytes.data() + m_sent, count, now);
    if (taken == 0) {
      *want_write = true;
      return -1;
    }
    m_sent += taken;
    if (m_options.baud_timing) m_outputClock += std::int64_t(taken) * kByteTimeNs;
    if (m_sent < front.bytes.size()) continue;
    m_sent = 0;
    m_sendBegun = false;
    m_actionsFrom = m_options.baud_timing ? m_outputClock : now;
    m_actions.pop_front();
  }
  return -1;
}

std::size_t Server::Emit(const std::uint8_t* data, std::size_t count, std::int64_t now) {
  if (m_options.latency_timer_ms == 0) {
    const ssize_t written = write(m_pty.master.Get(), data, count);
    if (written >= 0) return std::size_t(written);
    if (errno == EAGAIN || errno == EINTR) return 0;
    // The master should not fail while the slave is held open; drop the answer.
    return count;
  }
  // A full packet leaves at once; the adapter takes nothing more until it has.
  if ((m_adapter.size() >= kUsbPacketBytes || m_adapterStuck) && !WriteAdapterBuffer())
    return 0;
  if (m_adapter.empty()) m_adapterTick = NextTick(now);
  const std::size_t taken = std::min(count, kUsbPacketBytes - m_adapter.size());
  m_adapter.insert(m_adapter.end(), data, data + taken);
  if (m_adapter.size() == kUsbPacketBytes) WriteAdapterBuffer();  // what stays goes later
  return taken;
}

bool Server::WriteAdapterBuffer() {
  const ssize_t written = write(m_pty.master.Get(), m_adapter.data(), m_adapter.size());
  if (written < 0 && errno != EAGAIN && errno != EINTR)
    m_adapter.clear();  // as without the adapter: a failing master drops the answer
  else if (written > 0)
    m_adapter.erase(m_adapter.begin(), m_adapter.begin() + written);
  m_adapterStuck = !m_adapter.empty();
  return m_adapter.empty();
}

std::int64_t Server::NextTick(std::int64_t now) const {
  const std::int64_t period = std::int64_t(m_options.latency_timer_ms) * kNsPerMs;
  return m_startNs + ((now - m_startNs) / period + 1) * period;
}

std::int64_t Server::ServeLatencyTimer(std::int64_t now, bool* want_write) {
  if (m_adapter.empty()) return -1;
  if (now < m_adapterTick) return m_adapterTick;
  if (!WriteAdapterBuffer()) *want_write = true;  // the rest when the master takes it
  return -1;
}

void Server::FlushAdapterForHangup() {
  const std::int64_t give_up = NowNs() + kHangupDrainLimitNs;
  while (!m_adapter.empty() && !WriteAdapterBuffer() && NowNs() < give_up) {
    pollfd writable{m_pty.master.Get(), POLLOUT, 0};
    poll(&writable, 1, 10);
  }
}

// The last host close leaves TIOCEXCL set on the pty (unlike a real serial port, whose
// tty goes away at its last close), which would refuse the host's next open. Opens and
// closes of the slave node are watched, and the flag is cleared when no host holds it.
// The first open after none is a host opening the port, which a board's auto-reset
// answers with a reset (--boot-noise).
void Server::WatchHostOpens(int inotify_fd) {
  alignas(inotify_event) char buffer[4096];
  ssize_t got = read(inotify_fd, buffer, sizeof buffer);
  for (ssize_t at = 0; at < got;) {
    auto* event = reinterpret_cast<inotify_event*>(buffer + at);
    if (event->mask & IN_OPEN) {
      if (m_hostOpens == 0) m_core.HostOpened();
      ++m_hostOpens;
    }
    if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
      if (m_hostOpens > 0) --m_hostOpens;
      if (m_hostOpens == 0) ioctl(m_pty.slave.Get(), TIOCNXCL);
    }
    at += ssize_t(sizeof(inotify_event) + event->len);
  }
}

// Closing the master flushes whatever the host has not read yet, so an answer written
// just before a hang-up would be lost or not depending on how fast the host reads. A
// real board's last answer is on the wire before it goes away: wait (bounded) until the
// host has taken it.
// The bytes written to the master reach the slave's input queue a moment later (the
// kernel moves them over on its own schedule), so an empty queue right after the write
// proves nothing: first wait (briefly) to see them there, then until they are gone.
void Server::AwaitHostDrained() {
  const timespec step{0, 1000000};
  const std::int64_t arrived_by = NowNs() + kHangupArrivalLimitNs;
  int waiting = 0;
  while (ioctl(m_pty.slave.Get(), TIOCINQ, &waiting) == 0 && waiting == 0 && NowNs() < arrived_by)
    nanosleep(&step, nullptr);
  const std::int64_t give_up = NowNs() + kHangupDrainLimitNs;
  while (ioctl(m_pty.slave.Get(), TIOCINQ, &waiting) == 0 && waiting > 0 && NowNs() < give_up)
    nanosleep(&step, nullptr);
}

int Server::Run(int signal_fd, int inotify_fd) {
  while (true) {
    std::int64_t now = NowNs();
    FeedDueInput(now);
    bool want_write = false;
    std::int64_t next = RunActions(now, &want_write);
    if (m_hangup) {
      FlushAdapterForHangup();
      AwaitHostDrained();
      m_transcript.Line("HANGUP");
      return 0;
    }
    // Input may have become due while sending; and a finished pause frees it.
    if (!m_input.empty() && m_actions.empty()) {
      FeedDueInput(NowNs());
      if (!m_actions.empty()) continue;
    }
    if (m_options.baud_timing && !m_input.empty() && m_actions.empty()) {
      const std::size_t burst = std::min(m_input.size(), kBurstBytes);
      std::int64_t arrival = m_input[burst - 1].arrival_ns;
      if (next < 0 || arrival < next) next = arrival;
    }
    if (m_options.latency_timer_ms > 0) {
      const std::int64_t tick = ServeLatencyTimer(NowNs(), &want_write);
      if (tick >= 0 && (next < 0 || tick < next)) next = tick;
    }

    pollfd fds[3] = {{m_pty.master.Get(), short(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {signal_fd, POLLIN, 0},
                     {inotify_fd, POLLIN, 0}};
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    if (next >= 0) {
      std::int64_t wait = std::max<std::int64_t>(next - NowNs(), kMinWaitNs);
      timeout.tv_sec = time_t(wait / 1000000000LL);
      timeout.tv_nsec = long(wait % 1000000000LL);
      timeout_ptr = &timeout;
    }
    int ready = ppoll(fds, inotify_fd >= 0 ? 3 : 2, timeout_ptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "tovrak-bridge-sim: poll failed: %s\n", std::strerror(errno));
      return kExitFailure;
    }
    if (fds[1].revents & POLLIN) return 0;  // SIGTERM, SIGINT or SIGHUP
    if (inotify_fd >= 0 && (fds[2].revents & POLLIN)) WatchHostOpens(inotify_fd);
    if (fds[0].revents & POLLIN) ReadHostBytes();
  }
}

// The master is in packet mode: each read gives either a status byte alone or a zero
// byte followed by data. A host's purge of the line shows as a flush status; the link
// purges right after its break pulse on opening, and a pty carries no break, so the
// purge stands for the break.
void Server::ReadHostBytes() {
  for (;;) {
    std::uint8_t buffer[4096];
    const ssize_t got = read(m_pty.master.Get(), buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN: all taken (the master is non-blocking)
    const std::int64_t received = NowNs();
    if (buffer[0] != TIOCPKT_DATA) {
      if (buffer[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
        m_inputClock = std::max(m_inputClock, received);
        m_input.push_back({0, m_options.baud_timing ? m_inputClock : 0, true, received});
      }
      continue;  // other status (flow control settings of the host) means nothing here
    }
    for (ssize_t i = 1; i < got; ++i) {
      // Without line timing every byte is there at once; with it, the bytes that the
      // host wrote in one go arrive one byte time after another.
      m_inputClock = std::max(m_inputClock, received) + kByteTimeNs;
      m_input.push_back({buffer[i], m_options.baud_timing ? m_inputClock : 0, false, received});
    }
  }
  // While the bridge is busy, what the FIFO cannot hold is lost as it comes.
  if (m_fifo.open && m_fifo.end_ns >= 0) JudgeInput();
}


// Descriptors 0 to 2 that are not open become /dev/null, so that the pty or a file
// opened later never takes their numbers (the pty path printed on stdout would go down
// the line to the host). Returns false when /dev/null cannot be opened.
bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened == fd) continue;
    if (opened < 0 || dup2(opened, fd) != fd) return false;
    close(opened);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!OpenStandardDescriptors()) return kExitFailure;
  Options options;
  if (int status = ParseOptions(argc, argv, &options); status >= 0) return status;

  // Signals arrive through a descriptor, so the loop sees them between its steps.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  UniqueFd signal_fd(signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (!signal_fd.Valid()) {
    std::fprintf(stderr, "tovrak-bridge-sim: signalfd: %s\n", std::strerror(errno));
    return kExitFailure;
  }

  tovrak_sim::SimCore core(options.config);
  UniqueFd flash_fd;
  if (!options.flash.empty() && !OpenFlashFile(options.flash, core.Flash(), &flash_fd))
    return kExitFailure;
  Transcript transcript;
  if (!options.transcript.empty() && !transcript.Open(options.transcript)) {
    std::fprintf(stderr, "tovrak-bridge-sim: cannot open transcript %s: %s\n",
                 options.transcript.c_str(), std::strerror(errno));
    return kExitFailure;
  }

  Pty pty;
  if (!OpenPty(&pty)) {
    std::fprintf(stderr, "tovrak-bridge-sim: cannot set up a pseudo-terminal: %s\n",
                 std::strerror(errno));
    return kExitFailure;
  }
  UniqueFd inotify_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify_fd.Valid() &&
      inotify_add_watch(inotify_fd.Get(), pty.slave_path.c_str(),
                        IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
    inotify_fd.Reset();

  LinkGuard link_guard;
  if (!options.link.empty()) {
    if (!MakeLink(options.link, pty.slave_path)) return kExitFailure;
    link_guard.Set(options.link);
  }

  std::printf("%s\n", pty.slave_path.c_str());
  std::fflush(stdout);

  Server server(options, core, pty, transcript, flash_fd);
  return server.Run(signal_fd.Get(), inotify_fd.Get());
}
