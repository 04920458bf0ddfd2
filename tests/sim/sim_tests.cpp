// The simulated bridge as a separate process, driven over its pty with plain POSIX
// calls, so that nothing here shares code with the host side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tovrak_test::SimProcess;
using tovrak_test::TempDir;

// The size is written out here and not taken from the simulator's headers: 8 sectors of 256 pages
// of 256 bytes, 524288 in all. Page p of sector s therefore starts at (s * 256 + p) * 256, and the
// last page, 7/255, starts at 524032 and ends exactly at the end of the file.
constexpr std::size_t kFlashBytes = 512 * 1024;

// Turns text into the byte form that Host::Read returns, so the two compare directly. The
// terminating zero of a literal is not part of the result.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Sends each of the four values as two bytes, high half first. The upper four bits carry the half
// and the lower four its place, 0 to 7, which lets a decoder notice a lost byte. Frame(0x03, 3,
// 17, 0) gives 00 31 02 33 14 15 06 07: 17 is 0x11, hence 14 15.
Bytes Frame(std::uint8_t op, std::uint8_t high, std::uint8_t middle, std::uint8_t low) {
  const std::uint8_t values[4] = {op, high, middle, low};
  Bytes frame;
  for (int i = 0; i < 4; ++i) {
    frame.push_back(std::uint8_t((values[i] & 0xF0) + 2 * i));
    // The shift is done in int, so the mask is what throws away the bits moved above the byte. The
    // tag is at most 7 and lands in four cleared bits, so adding it cannot carry into the data.
    frame.push_back(std::uint8_t(((values[i] << 4) & 0xF0) + 2 * i + 1));
  }
  return frame;
}

// A whole block is 8 + 256 + 4 = 268 bytes. The length of `data` is not checked here: a caller
// that wants one complete page has to pass 256 bytes, or the trailer will stand in the wrong
// place.
Bytes ProgramBlock(std::uint8_t sector, std::uint8_t page, const Bytes& data,
                   const Bytes& trailer = {0x55, 0xAA, 0x55, 0xAA}) {
  Bytes out = Frame(0x02, sector, page, 0);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// Every byte value occurs once, at the offset equal to it, so a page that is shifted, cut or has a
// bit changed differs from what was sent.
Bytes Ramp() {
  Bytes page(256);
  for (int i = 0; i < 256; ++i) page[std::size_t(i)] = std::uint8_t(i);
  return page;
}

// The host's end of the line: the pty slave opened raw, as a serial port would be.
class Host {
 public:
  // O_NOCTTY keeps the pty from becoming the test process's controlling terminal. A failed open
  // leaves -1 in m_fd, which Ok() reports and the destructor respects.
  explicit Host(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios tio{};
    if (m_fd >= 0 && tcgetattr(m_fd, &tio) == 0) {
      // Raw mode turns off the terminal's own echo, line buffering and CR/LF translation. Without
      // it the exact replies could not be compared, nor could bytes such as 0x03 or 0x13 pass as
      // data.
      cfmakeraw(&tio);
      tcsetattr(m_fd, TCSANOW, &tio);
    }
  }
  // Closing is also a step of some tests: they put a Host in an inner block so that its end is the
  // host leaving the port.
  ~Host() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

  // The assertion also catches a short write. It leaves just this function, so the calling test
  // goes on after the failure is recorded; it needs a void return type, which is why nothing is
  // returned here.
  void Write(const Bytes& bytes) {
    ASSERT_EQ(write(m_fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Reads until `n` bytes came or `timeout` passed.
  Bytes Read(std::size_t n, std::chrono::milliseconds timeout = 2000ms) {
    Bytes got;
    // The deadline is fixed once, before the loop, so bytes that trickle in do not extend the
    // wait. What is left is cut to whole milliseconds, so less than one ends the read.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{m_fd, POLLIN, 0};
      // A timeout and a failed poll end the read alike, with the bytes that came so far. Callers
      // notice by comparing the size or the content.
      if (poll(&p, 1, int(left.count())) <= 0) break;
      if (p.revents & (POLLHUP | POLLERR)) {
        m_hungUp = true;
        break;
      }
      std::uint8_t buffer[512];
      // Asks for no more than is still missing, so later bytes stay in the terminal for the next
      // call. Tests depend on this when they take "pass" and then a page, or "pa" and then "ss".
      ssize_t r = read(m_fd, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) {
        m_hungUp = true;
        break;
      }
      got.insert(got.end(), buffer, buffer + r);
    }
    return got;
  }
  // Everything that comes within `window` (for answers of unknown length).
  Bytes ReadAll(std::chrono::milliseconds window = 300ms) { return Read(4096, window); }
  // Waits the whole 300 ms even when the answer comes at once, unless 4096 bytes arrive or the
  // line hangs up. Comparing the result thus also shows that nothing followed the answer within
  // that time.
  Bytes Exchange(const std::string& line) {
    Write(B(line));
    return ReadAll();
  }
  // The replies are dropped unchecked. The four lines sent here stand at the head of the
  // transcript as three "AT AT" and one "AT AT+FLASH=t", which the tests that compare transcripts
  // count on. Four exchanges take about 1.2 seconds.
  void EnterFlashMode() {
    for (int i = 0; i < 3; ++i) Exchange("AT\r\n");
    Exchange("AT+FLASH=t\r\n");
  }
  bool HungUp() const { return m_hungUp; }

 private:
  int m_fd;
  // Set by Read alone and never cleared, so a test has to read once more after the expected
  // hang-up before it asks HungUp().
  bool m_hungUp = false;
};

// ---- AT mode ---------------------------------------------------------------------------

struct AtCase {
  // Becomes the end of the test's name, so it has to be unique in the table and made of characters
  // GoogleTest accepts there: no spaces or dashes.
  const char* name;
  std::string sent;
  std::string answer;
};

// GoogleTest finds this overload by the argument's type and prints the name in failure messages,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const AtCase& c, std::ostream* os) { *os << c.name; }

class AtReplies : public testing::TestWithParam<AtCase> {};

// Each case has its own directory and simulator, so the FlashMode line, which takes its bridge out
// of AT mode, cannot disturb the other lines.
TEST_P(AtReplies, EchoThroughCrThenCrLfThenAnswer) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path());
  ASSERT_TRUE(sim);
  Host host(sim->PortPath());
  ASSERT_TRUE(host.Ok());
  EXPECT_EQ(host.Exchange(GetParam().sent), B(GetParam().answer));
}

// The query case sends no AT+CWSAP= line first, so its answer shows the settings the simulator
// starts with. Unknown commands and lower-case ones are echoed like the rest and then answered
// with ERROR.
INSTANTIATE_TEST_SUITE_P(
    Lines, AtReplies,
    testing::Values(
        AtCase{"Ping", "AT\r\n", std::string("AT\r") + "\r\n" + "\r\nOK\r\n"},
        AtCase{"SoftAp", "AT+CWSAP=\"Tovrak\",\"\",1,0,1,0\r\n",
               "AT+CWSAP=\"Tovrak\",\"\",1,0,1,0\r\r\n\r\nOK\r\n"},
        AtCase{"Address", "AT+CIPAP=\"192.168.4.1\",\"192.168.4.1\",\"255.255.255.0\"\r\n",
               "AT+CIPAP=\"192.168.4.1\",\"192.168.4.1\",\"255.255.255.0\"\r\r\n\r\nOK\r\n"},
        AtCase{"SoftApQuery", "AT+CWSAP?\r\n",
               "AT+CWSAP?\r\r\n+CWSAP:\"Tovrak\",\"\",1,0,1,0\r\n\r\nOK\r\n"},
        AtCase{"FlashMode", "AT+FLASH=t\r\n", "AT+FLASH=t\r\r\n\r\nOK\r\n"},
        AtCase{"Unknown", "AT+GMR\r\n", "AT+GMR\r\r\n\r\nERROR\r\n"},
        AtCase{"WrongCase", "at\r\n", "at\r\r\n\r\nERROR\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Flash mode ------------------------------------------------------------------------

TEST(SimFlashMode, ProgramReadEraseLeaveWithTranscriptAndFlashFile) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path());
  ASSERT_TRUE(sim);
  Host host(sim->PortPath());
  ASSERT_TRUE(host.Ok());
  host.EnterFlashMode();

  host.Write(ProgramBlock(3, 17, Ramp()));
  EXPECT_EQ(host.Read(4), B("pass"));
  // NOR semantics: programming only clears bits, so F0 over the ramp leaves ramp & F0,
  // and 00 then FF leaves 00.
  host.Write(ProgramBlock(3, 17, Bytes(256, 0xF0)));
  EXPECT_EQ(host.Read(4), B("pass"));
  // Sector 7, page 255 is the highest address there is, so this also checks the upper end of the
  // address range.
  host.Write(ProgramBlock(7, 255, Bytes(256, 0x00)));
  EXPECT_EQ(host.Read(4), B("pass"));
  host.Write(ProgramBlock(7, 255, Bytes(256, 0xFF)));
  EXPECT_EQ(host.Read(4), B("pass"));

  // The ramp after the second program: each byte keeps the bits set in both writes, so 0x37
  // becomes 0x30 and 0x0F becomes 0x00.
  Bytes expected = Ramp();
  for (auto& b : expected) b &= 0xF0;
  host.Write(Frame(0x03, 3, 17, 0));
  EXPECT_EQ(host.Read(256), expected);
  host.Write(Frame(0x03, 7, 255, 0));
  EXPECT_EQ(host.Read(256), Bytes(256, 0x00));

  // The flash file is written through while the simulator runs.
  Bytes flash = sim->Flash();
  // Has to stop the test on failure, since the iterator sums below would leave a shorter vector.
  ASSERT_EQ(flash.size(), kFlashBytes);
  // Sector 3, page 17 is page 785 of the flash and starts at byte 200960.
  const std::size_t at = (3 * 256 + 17) * 256;
  EXPECT_EQ(Bytes(flash.begin() + at, flash.begin() + at + 256), expected);
  EXPECT_EQ(Bytes(flash.end() - 256, flash.end()), Bytes(256, 0x00));
  // Neither programmed page holds an FF any more (the highest value left is F0), so exactly 512
  // bytes differ from an erased flash. A byte written anywhere else would lower this count.
  EXPECT_EQ(std::count(flash.begin(), flash.end(), 0xFF), long(kFlashBytes - 512));

  // A trailer other than 55 AA 55 AA is reported, the page still programmed.
  host.Write(ProgramBlock(0, 0, Bytes(256, 0x7F), {0, 1, 2, 3}));
  EXPECT_EQ(host.Read(4), B("pass"));

  // The erase is not answered, so the read frame behind it serves as the sign that it is over:
  // once its page of FF has come, the flash file can be compared.
  host.Write(Frame(0xC7, 0, 0, 0));
  host.Write(Frame(0x03, 3, 17, 0));
  EXPECT_EQ(host.Read(256), Bytes(256, 0xFF));
  EXPECT_EQ(sim->Flash(), Bytes(kFlashBytes, 0xFF));

  // The closing frame has no answer; AT mode follows.
  host.Write(Frame(0x99, 8, 255, 0));
  EXPECT_TRUE(host.ReadAll().empty());
  EXPECT_EQ(host.Exchange("AT\r\n"), B("AT\r\r\n\r\nOK\r\n"));

  EXPECT_EQ(sim->Stop(), 0);
  // The operation is written in hex and the three other values in decimal, so page 17 is "17" and
  // not "11". Program frames alone are followed by a PAGE line.
  EXPECT_EQ(sim->Transcript(),
            (std::vector<std::string>{
                "AT AT", "AT AT", "AT AT", "AT AT+FLASH=t",
                "FRAME 02 3 17 0", "PAGE 3 17 trailer-ok",
                "FRAME 02 3 17 0", "PAGE 3 17 trailer-ok",
                "FRAME 02 7 255 0", "PAGE 7 255 trailer-ok",
                "FRAME 02 7 255 0", "PAGE 7 255 trailer-ok",
                "FRAME 03 3 17 0", "FRAME 03 7 255 0",
                "FRAME 02 0 0 0", "PAGE 0 0 trailer-bad",
                "FRAME C7 0 0 0", "FRAME 03 3 17 0",
                "FRAME 99 8 255 0", "AT AT"}));
}

TEST(SimFlashMode, StrayBytesReportedAndDecoderResyncs) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path());
  ASSERT_TRUE(sim);
  Host host(sim->PortPath());
  ASSERT_TRUE(host.Ok());
  host.EnterFlashMode();
  // A lone byte, then a frame broken off at its third byte, then two ordinary frames;
  // the second broken frame is cut by a byte tagged 0, which starts the next frame.
  Bytes stream = {0x13, 0x00, 0x31, 0x05, 0x37};
  Bytes read = Frame(0x03, 0, 0, 0);
  stream.insert(stream.end(), read.begin(), read.end());
  // 00 31 is a good start of a frame, tags 0 and 1, but the next byte has tag 0 where 2 is due.
  // The two held bytes become strays and that byte opens the new frame, so the frame itself is not
  // lost.
  stream.insert(stream.end(), {0x00, 0x31});
  stream.insert(stream.end(), read.begin(), read.end());
  host.Write(stream);
  // Two pages of 256 bytes: both whole frames were answered, and none of the strays brought out
  // anything more before them.
  EXPECT_EQ(host.Read(512), Bytes(512, 0xFF));
  EXPECT_EQ(sim->Stop(), 0);
  EXPECT_EQ(sim->Transcript(),
            (std::vector<std::string>{"AT AT", "AT AT", "AT AT", "AT AT+FLASH=t", "STRAY 13",
                                      "STRAY 00", "STRAY 31", "STRAY 05", "STRAY 37",
                                      "FRAME 03 0 0 0", "STRAY 00", "STRAY 31",
                                      "FRAME 03 0 0 0"}));
}

// A host that dies in flash mode leaves the bridge there: the next host's AT lines are
// stray bytes until its closing frame. The next host's break (its purge, on a pty) drops
// the page block the dead host left half sent instead of taking the new bytes into it.
TEST(SimFlashMode, FlashModeOutlivesTheHostAndABreakDropsAHalfBlock) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path());
  ASSERT_TRUE(sim);
  {
    Host first(sim->PortPath());
    ASSERT_TRUE(first.Ok());
    first.EnterFlashMode();
    Bytes half = ProgramBlock(0, 5, Ramp());
    // Keeps the 8 bytes of the frame and 100 of the 256 data bytes, which is where the "after 100
    // bytes" in the transcript comes from.
    half.resize(8 + 100);
    first.Write(half);
    // Makes sure the simulator has taken the frame before the first host closes the port;
    // otherwise the test might not leave a block half sent.
    ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 02 0 5 0"));
  }
  Host second(sim->PortPath());
  ASSERT_TRUE(second.Ok());
  ASSERT_EQ(tcflush(second.Fd(), TCIOFLUSH), 0);  // as the link does after its break
  // The flush has to come before this line, or its four bytes would be taken as data of the half
  // page. After it they are strays: 41, 54, 0D and 0A have tags 1, 4, 13 and 10, and a frame
  // starts with tag 0.
  EXPECT_TRUE(second.Exchange("AT\r\n").empty());
  second.Write(Frame(0x99, 0, 0, 0));
  EXPECT_TRUE(second.ReadAll().empty());
  EXPECT_EQ(second.Exchange("AT\r\n"), B("AT\r\r\n\r\nOK\r\n"));
  EXPECT_EQ(sim->Stop(), 0);
  EXPECT_EQ(sim->Flash(), Bytes(kFlashBytes, 0xFF));
  const std::vector<std::string> transcript = sim->Transcript();
  // Skips the four lines of EnterFlashMode and the "FRAME 02 0 5 0" waited for above.
  const std::vector<std::string> tail(transcript.begin() + 5, transcript.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "BREAK drops the page block of 0 5 after 100 bytes", "STRAY 41",
                      "STRAY 54", "STRAY 0D", "STRAY 0A", "FRAME 99 0 0 0", "AT AT"}));
}

TEST(SimFlashMode, ExistingFlashFileIsServedAndInputWaitsDuringErase) {
  TempDir dir;
  Bytes flash(kFlashBytes, 0xFF);
  // Page 1 runs down from FF to 00, so it can be told from an erased page and from Ramp().
  for (std::size_t i = 0; i < 256; ++i) flash[256 + i] = std::uint8_t(255 - i);
  tovrak_test::WriteFileBytes(dir / "flash.bin", flash);
  auto sim = SimProcess::Start(dir.Path(), {"--erase-ms", "400"});
  ASSERT_TRUE(sim);
  Host host(sim->PortPath());
  host.EnterFlashMode();
  host.Write(Frame(0x03, 0, 1, 0));
  EXPECT_EQ(host.Read(256), Bytes(flash.begin() + 256, flash.begin() + 512));

  // Bytes sent during the erase are queued and answered after it, not lost.
  const auto start = std::chrono::steady_clock::now();
  Bytes both = Frame(0xC7, 0, 0, 0);
  Bytes read = Frame(0x03, 0, 1, 0);
  both.insert(both.end(), read.begin(), read.end());
  // Both frames go out in one write, so the read frame is already waiting while the erase runs. A
  // page of FF in reply shows that the order was kept: answered first, it would be the falling
  // page from the file.
  host.Write(both);
  EXPECT_EQ(host.Read(256, 5000ms), Bytes(256, 0xFF));
  // 50 ms below the 400 asked for, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
}

TEST(SimStart, RefusesAFlashFileOfTheWrongSizeAndBadOptions) {
  TempDir dir;
  tovrak_test::WriteFileBytes(dir / "flash.bin", Bytes(1000, 0xFF));
  auto result = tovrak_test::RunProgram(
      tovrak_test::SimBinary(), {"--flash", (dir / "flash.bin").string(), "--link",
                                 (dir / "port").string()});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_NE(result.err.find("1000 bytes"), std::string::npos) << result.err;
  EXPECT_EQ(tovrak_test::ReadFileBytes(dir / "flash.bin").size(), 1000u);
  // symlink_status looks at the link itself. Following it would report a dangling link as absent
  // and so miss one left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "port")));

  // Each inner list is the whole command line of one run. Several values sit just past a limit,
  // such as 256, 4097, 1000001 and 4294967296 (2 to the 32nd); others lack a part or are not
  // numbers.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--silent=later"}, {"--refuse", "3"}, {"--short-read", "300"},
        {"--late-reply", "0:10"}, {"--unsolicited", "2"}, {"--latency-timer", "0"},
        {"--latency-timer", "256"}, {"--rx-fifo", "4097"}, {"--rx-fifo"},
        {"--boot-noise=soon"}, {"--busy", "-1"}, {"--flip-data", "0"}, {"--flip-address", "x"},
        {"--drop-byte", "1000001"}, {"--fault-seed", "-1"}, {"--fault-seed", "4294967296"},
        {"extra"}}) {
    EXPECT_EQ(tovrak_test::RunProgram(tovrak_test::SimBinary(), args).exit_status, 64)
        << args[0];
  }
  auto help = tovrak_test::RunProgram(tovrak_test::SimBinary(), {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("--hangup-after"), std::string::npos);
}

TEST(SimStart, LinkMadeAndRemovedOnSigtermAndPortReopens) {
  TempDir dir;
  const auto link = dir / "ttyBRIDGE";
  auto sim = SimProcess::Start(dir.Path(), {"--link", link.string()});
  ASSERT_TRUE(sim);
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim->PortPath());
  {
    // A host that holds the port exclusively, closes it and opens it again.
    Host first(link.string());
    ASSERT_TRUE(first.Ok());
    // From here on other opens of the port fail, except for a privileged process.
    ASSERT_EQ(ioctl(first.Fd(), TIOCEXCL), 0);
    EXPECT_EQ(first.Exchange("AT\r\n"), B("AT\r\r\n\r\nOK\r\n"));
  }
  int exclusive = 1;
  // Being able to open the port is not proof enough, because a privileged test run gets past
  // exclusive mode; so the flag itself is read as well. Each try opens a new Host and closes it on
  // return, leaving the port free for the next.
  ASSERT_TRUE(tovrak_test::WaitUntil(
      [&] {
        Host probe(link.string());
        return probe.Ok() && ioctl(probe.Fd(), TIOCGEXCL, &exclusive) == 0 && exclusive == 0;
      },
      2000ms));
  Host second(link.string());
  EXPECT_EQ(second.Exchange("AT\r\n"), B("AT\r\r\n\r\nOK\r\n"));
  EXPECT_EQ(sim->Stop(), 0);
  // The pty behind the link is gone by now, so a check that follows the link would pass even if
  // the link had stayed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(SimStart, SigintEndsWithStatusZero) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path());
  ASSERT_TRUE(sim);
  ASSERT_EQ(kill(sim->Pid(), SIGINT), 0);
  // Waits for the process to end by itself before calling Stop, so the status checked next belongs
  // to the end brought about by SIGINT.
  EXPECT_TRUE(tovrak_test::WaitUntil([&] { return !sim->Running(); }, 5000ms));
  EXPECT_EQ(sim->Stop(), 0);
}

// ---- Faults ----------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  // Runs with the simulator started and the port open. An ASSERT inside it leaves the check alone,
  // which is enough because nothing follows it in the test.
  std::function<void(Host&, SimProcess&)> check;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SimFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(SimFaults, ShowsItself) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path(), GetParam().args);
  ASSERT_TRUE(sim);
  Host host(sim->PortPath());
  ASSERT_TRUE(host.Ok());
  GetParam().check(host, *sim);
}

// The full answer to "AT\r\n" with the echo on: "AT\r", then "\r\n", then "\r\nOK\r\n", 11 bytes.
const Bytes kOkReply = B("AT\r\r\n\r\nOK\r\n");

INSTANTIATE_TEST_SUITE_P(
    Table, SimFaults,
    testing::Values(
        FaultCase{"Silent", {"--silent"},
                  [](Host& h, SimProcess& s) {
                    EXPECT_TRUE(h.Exchange("AT\r\n").empty());
                    EXPECT_TRUE(s.WaitForTranscriptLine("AT AT"));  // heard, not answered
                  }},
        FaultCase{"SilentFromSetup", {"--silent=setup"},
                  [](Host& h, SimProcess&) {
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);
                    EXPECT_TRUE(h.Exchange("AT+CWSAP=\"Tovrak\",\"\",1,0,1,0\r\n").empty());
                  }},
        FaultCase{"EchoOffAndOn", {},
                  [](Host& h, SimProcess&) {
                    // Each answered with the echo as it stood when the line came.
                    EXPECT_EQ(h.Exchange("ATE0\r\n"), B("ATE0\r\r\n\r\nOK\r\n"));
                    EXPECT_EQ(h.Exchange("AT\r\n"), B("\r\nOK\r\n"));
                    EXPECT_EQ(h.Exchange("ATE1\r\n"), B("\r\nOK\r\n"));
                    EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);
                  }},
        FaultCase{"NoEchoUntilAte1", {"--no-echo"},
                  [](Host& h, SimProcess&) {
                    EXPECT_EQ(h.Exchange("AT\r\n"), B("\r\nOK\r\n"));
                    EXPECT_EQ(h.Exchange("ATE1\r\n"), B("\r\nOK\r\n"));
                    EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);  // the phase holds, the echo is back
                  }},
        FaultCase{"BusySetUpLinesDropped", {"--busy", "2"},
                  [](Host& h, SimProcess&) {
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);
                    // The three pings before did not use up the count of 2; this line and the next
                    // do. The busy answer comes without an echo.
                    EXPECT_EQ(h.Exchange("AT+FLASH=t\r\n"), B("busy p...\r\n"));
                    EXPECT_EQ(h.Exchange("AT+CWSAP?\r\n"), B("busy p...\r\n"));
                    EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);  // the busy AT+FLASH=t left AT mode on
                    EXPECT_EQ(h.Exchange("AT+FLASH=t\r\n"), B("AT+FLASH=t\r\r\n\r\nOK\r\n"));
                    // A page in reply shows that the repeated AT+FLASH=t really switched the mode.
                    h.Write(Frame(0x03, 0, 0, 0));
                    EXPECT_EQ(h.Read(256), Bytes(256, 0xFF));
                  }},
        FaultCase{"FlashRefused", {"--flash-refused"},
                  [](Host& h, SimProcess&) {
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);
                    EXPECT_EQ(h.Exchange("AT+FLASH=t\r\n"), B("AT+FLASH=t\r\r\n\r\nERROR\r\n"));
                    EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);
                  }},
        // Without line timing the read frame is behind the erase frame in the FIFO at once.
        FaultCase{"RxFifoFullDuringErase", {"--erase-ms", "300", "--rx-fifo", "0"},
                  [](Host& h, SimProcess& s) {
                    h.EnterFlashMode();
                    Bytes both = Frame(0xC7, 0, 0, 0);
                    const Bytes read = Frame(0x03, 0, 0, 0);
                    both.insert(both.end(), read.begin(), read.end());
                    h.Write(both);
                    // The 8 bytes are the whole read frame: a FIFO of size 0 keeps nothing that
                    // arrives during the erase.
                    EXPECT_TRUE(s.WaitForTranscriptLine("LOST 8"));
                    EXPECT_TRUE(h.ReadAll().empty());
                    h.Write(read);  // after the erase: taken
                    EXPECT_EQ(h.Read(256), Bytes(256, 0xFF));
                  }},
        // On the line the frames arrive while the page is programmed: the FIFO keeps the
        // first read frame and loses the second.
        FaultCase{"RxFifoKeepsNDuringProgram",
                  {"--baud-timing", "--program-ms", "300", "--rx-fifo", "8"},
                  [](Host& h, SimProcess& s) {
                    h.EnterFlashMode();
                    Bytes stream = ProgramBlock(0, 0, Ramp());
                    const Bytes read = Frame(0x03, 0, 0, 0);
                    // Two frames are 16 bytes, about 1.4 ms on the line, so both arrive well
                    // within the 300 ms of programming; 8 fit the FIFO and 8 are lost.
                    for (int i = 0; i < 2; ++i) stream.insert(stream.end(), read.begin(), read.end());
                    h.Write(stream);
                    EXPECT_EQ(h.Read(4), B("pass"));
                    EXPECT_EQ(h.Read(256), Ramp());
                    EXPECT_TRUE(h.ReadAll().empty());
                    const auto transcript = s.Transcript();
                    // The loss is noted before the kept frame is decoded, hence LOST ahead of
                    // FRAME 03.
                    EXPECT_EQ(std::vector<std::string>(transcript.end() - 4, transcript.end()),
                              (std::vector<std::string>{"FRAME 02 0 0 0", "PAGE 0 0 trailer-ok",
                                                        "LOST 8", "FRAME 03 0 0 0"}));
                  }},
        FaultCase{"Garbage", {"--garbage"},
                  [](Host& h, SimProcess&) {
                    Bytes got = h.Exchange("AT\r\n");
                    // The fault changes the content of an answer and not its length, so both are
                    // checked.
                    ASSERT_EQ(got.size(), kOkReply.size());
                    EXPECT_NE(got, kOkReply);
                  }},
        FaultCase{"GarbageInFlashMode", {"--garbage=flash"},
                  [](Host& h, SimProcess&) {
                    h.EnterFlashMode();  // still answered properly
                    h.Write(ProgramBlock(0, 0, Ramp()));
                    Bytes got = h.Read(4);
                    EXPECT_EQ(got.size(), 4u);
                    EXPECT_NE(got, B("pass"));
                  }},
        FaultCase{"RefusedPageLeftUnchanged", {"--refuse", "1:2"},
                  [](Host& h, SimProcess& s) {
                    h.EnterFlashMode();
                    h.Write(ProgramBlock(1, 2, Bytes(256, 0)));
                    EXPECT_EQ(h.Read(4), B("fail"));
                    h.Write(ProgramBlock(1, 3, Bytes(256, 0)));
                    EXPECT_EQ(h.Read(4), B("pass"));
                    Bytes flash = s.Flash();
                    // Sector 1, page 2 starts at 66048. Its bytes are still FF although zeros were
                    // sent.
                    const std::size_t at = (256 + 2) * 256;
                    EXPECT_EQ(Bytes(flash.begin() + at, flash.begin() + at + 256),
                              Bytes(256, 0xFF));
                  }},
        FaultCase{"SplitAck", {"--split-ack"},
                  [](Host& h, SimProcess&) {
                    h.EnterFlashMode();
                    h.Write(ProgramBlock(0, 0, Ramp()));
                    EXPECT_EQ(h.Read(2), B("pa"));
                    EXPECT_TRUE(h.Read(2, 20ms).empty());  // the 50 ms gap
                    EXPECT_EQ(h.Read(2), B("ss"));
                  }},
        FaultCase{"AckCrLf", {"--ack-crlf"},
                  [](Host& h, SimProcess&) {
                    h.EnterFlashMode();
                    h.Write(ProgramBlock(0, 0, Ramp()));
                    // Reading just four bytes would stop at "pass" and not see the line end.
                    EXPECT_EQ(h.ReadAll(), B("pass\r\n"));
                  }},
        FaultCase{"HangupAfterTwo", {"--hangup-after", "2"},
                  [](Host& h, SimProcess& s) {
                    h.EnterFlashMode();
                    h.Write(ProgramBlock(0, 0, Ramp()));
                    EXPECT_EQ(h.Read(4), B("pass"));
                    h.Write(Frame(0x03, 0, 0, 0));
                    EXPECT_EQ(h.Read(256).size(), 256u);
                    // The byte asked for is not expected; the call is there to run into the
                    // hang-up, which Read records. The four AT lines of EnterFlashMode did not
                    // count towards the two answers.
                    h.Read(1, 2000ms);
                    EXPECT_TRUE(h.HungUp());
                    EXPECT_TRUE(tovrak_test::WaitUntil([&] { return !s.Running(); }, 5000ms));
                    EXPECT_EQ(s.Stop(), 0);
                    EXPECT_EQ(s.Transcript().back(), "HANGUP");
                  }},
        FaultCase{"SlowErase", {"--slow-erase"},
                  [](Host& h, SimProcess&) {
                    h.EnterFlashMode();
                    h.Write(Frame(0xC7, 0, 0, 0));
                    h.Write(Frame(0x03, 0, 0, 0));
                    EXPECT_TRUE(h.Read(256, 1500ms).empty());  // still erasing
                  }},
        FaultCase{"ShortRead", {"--short-read", "100"},
                  [](Host& h, SimProcess&) {
                    h.EnterFlashMode();
                    h.Write(Frame(0x03, 0, 0, 0));
                    EXPECT_EQ(h.ReadAll(500ms), Bytes(100, 0xFF));
                  }},
        FaultCase{"LateReply", {"--late-reply", "2:350"},
                  [](Host& h, SimProcess&) {
                    EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);
                    const auto start = std::chrono::steady_clock::now();
                    // Exchange gives up after 300 ms and the answer is due at 350, so it falls
                    // into the next read. The clock was started before the line was sent, so the
                    // whole delay is measured.
                    EXPECT_TRUE(h.Exchange("AT\r\n").empty());  // nothing for 300 ms
                    EXPECT_EQ(h.Read(kOkReply.size(), 2000ms), kOkReply);
                    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
                    EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);  // only that one
                  }},
        FaultCase{"Unsolicited", {"--unsolicited", "1:400"},
                  [](Host& h, SimProcess&) {
                    EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);
                    const Bytes note = B("+STA_CONNECTED:\"02:00:00:00:00:01\"\r\n");
                    // The note is due 400 ms after the first line, beyond the 300 ms window of the
                    // exchange above, so it arrives here by itself.
                    EXPECT_EQ(h.Read(note.size(), 2000ms), note);
                    EXPECT_EQ(h.Exchange("AT\r\n"), kOkReply);
                  }},
        FaultCase{"BaudTiming", {"--baud-timing", "--program-ms", "20"},
                  [](Host& h, SimProcess&) {
                    h.EnterFlashMode();
                    // 268 bytes in, 20 ms programming, 4 out: at least 43 ms on the line.
                    auto start = std::chrono::steady_clock::now();
                    h.Write(ProgramBlock(0, 0, Ramp()));
                    EXPECT_EQ(h.Read(4), B("pass"));
                    // 264 bytes in 22.9 ms is about 0.087 ms a byte; 268 + 4 = 272 bytes take 23.6
                    // ms, and the 20 ms of programming make 43.6.
                    EXPECT_GE(std::chrono::steady_clock::now() - start, 43ms);
                    // 8 in, 256 out: at least 22.9 ms.
                    start = std::chrono::steady_clock::now();
                    h.Write(Frame(0x03, 0, 0, 0));
                    EXPECT_EQ(h.Read(256), Ramp());
                    EXPECT_GE(std::chrono::steady_clock::now() - start, 22ms);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The auto-reset of a board: every host that opens the port resets the bridge, whose
// boot loses that host's first byte and what it sends before "ready".
TEST(SimBoot, FirstByteAfterEachOpenResetsTheBridge) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path(), {"--boot-noise"});
  ASSERT_TRUE(sim);
  const Bytes ready = B("\r\nready\r\n");
  {
    Host host(sim->PortPath());
    ASSERT_TRUE(host.Ok());
    const auto start = std::chrono::steady_clock::now();
    // The A sets off the reset and the other three bytes fall into the boot: "LOST 3" in the
    // transcript.
    host.Write(B("AT\r\n"));
    EXPECT_EQ(host.Read(150).size(), 150u);  // the ROM's noise, over its first 20 ms
    // Sent after the noise but before "ready", so all four bytes are lost: "LOST 4". The second
    // host leaves this step out and so has one LOST line.
    host.Write(B("AT\r\n"));
    EXPECT_EQ(host.Read(ready.size(), 2000ms), ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);  // the boot's 300 ms
    EXPECT_EQ(host.Exchange("AT\r\n"), kOkReply);
  }
  Host again(sim->PortPath());
  ASSERT_TRUE(again.Ok());
  again.Write(B("AT\r\n"));
  // The noise and the ready line are read in one go, 150 + 9 bytes, and just the tail is compared.
  const Bytes boot = again.Read(150 + ready.size(), 2000ms);
  ASSERT_EQ(boot.size(), 150 + ready.size());
  EXPECT_EQ(Bytes(boot.end() - long(ready.size()), boot.end()), ready);
  EXPECT_EQ(again.Exchange("AT\r\n"), kOkReply);
  EXPECT_EQ(sim->Stop(), 0);
  // What each host sent during a boot is lost: the rest of the line whose first byte
  // reset the bridge (in the first piece of noise), the line after the noise.
  EXPECT_EQ(sim->Transcript(), (std::vector<std::string>{"BOOT firmware", "LOST 3", "LOST 4",
                                                         "AT AT", "BOOT firmware", "LOST 3",
                                                         "AT AT"}));
}

// A USB serial adapter's latency timer: full packets of 62 bytes leave at once, the rest
// waits for the next tick of a timer that runs on its own, so answers come a tick apart
// when each is sent for as soon as the one before it is there.
TEST(SimLatencyTimer, FullPacketsAtOnceTheRestAtTheNextTick) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path(), {"--latency-timer", "200"});
  ASSERT_TRUE(sim);
  Host host(sim->PortPath());
  ASSERT_TRUE(host.Ok());
  for (int i = 0; i < 3; ++i) {
    host.Write(B("AT\r\n"));
    // Reads the exact length in order to return as soon as the last byte is there, just after a
    // tick. Exchange would wait out its 300 ms and lose that position in the 200 ms cycle.
    EXPECT_EQ(host.Read(kOkReply.size(), 2000ms), kOkReply);
  }
  const Bytes entered = B("AT+FLASH=t\r\r\n\r\nOK\r\n");
  host.Write(B("AT+FLASH=t\r\n"));
  EXPECT_EQ(host.Read(entered.size(), 2000ms), entered);  // just after a tick

  using Clock = std::chrono::steady_clock;
  host.Write(Frame(0x03, 0, 0, 0));
  // 256 bytes are four full packets, 248 bytes, and a rest of 8 that has to wait for the timer.
  EXPECT_EQ(host.Read(4 * 62, 2000ms).size(), 4u * 62);
  const auto packets = Clock::now();
  EXPECT_EQ(host.Read(256 - 4 * 62, 2000ms).size(), 256u - 4 * 62);
  std::vector<Clock::time_point> arrivals = {Clock::now()};
  // Half a tick is asked for: the frame went out shortly after a tick, so the rest should take
  // most of the 200 ms, with room for a slow machine.
  EXPECT_GE(arrivals.back() - packets, 100ms);

  for (int i = 0; i < 3; ++i) {
    host.Write(ProgramBlock(0, std::uint8_t(i), Ramp()));
    // Four bytes do not fill a packet, so each acknowledgement waits for a tick of its own.
    EXPECT_EQ(host.Read(4, 2000ms), B("pass"));
    arrivals.push_back(Clock::now());
  }
  // Four arrivals, the end of the page and three acknowledgements, give three gaps; answers passed
  // on without waiting would come much closer together.
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 100ms) << i;
}

}  // namespace
