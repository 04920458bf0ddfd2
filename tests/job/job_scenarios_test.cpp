// The ways through the flashing job, each run against the simulated bridge: what the
// log view holds at the end, the result, the closing frame and what the bridge got.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/flash_job.h"
#include "tests/support/run_setup.h"
#include "engine/format.h"
#include "tests/job/job_test_support.h"

using namespace tovrak;

namespace jobtest {
namespace {

// A finished run leaves just this text in the view: the progress texts before it were replaced, so
// nothing stands in front of it.
const std::string kComplete = FormatText(FMT_COMPLETE, 100.0);
const std::string kErrorTail = std::string(TXT_FLASH_ERROR_POWER) + TXT_FLASH_ERROR_HELP;
// Stands for the simulated bridge's port in a scenario's log.
constexpr char kPort[] = "<port>";
// What the bridge has seen when the job gives up during the handshake: the three AT lines, with no
// frame and no closing AT after them.
const std::vector<std::string> kHandshakeOnly = {"AT AT", "AT AT", "AT AT"};

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> bytes;
  for (const auto& part : parts) AppendBytes(bytes, part);
  return bytes;
}

// Meant for cutting only. An n above the size would append zero bytes, which are data and not the
// 0xFF of a blank page, so callers keep n within the image.
std::vector<std::uint8_t> Head(std::vector<std::uint8_t> bytes, std::size_t n) {
  bytes.resize(n);
  return bytes;
}

// One row of the table below: the image and simulator switches that go in, and everything that
// must come out. A refused page still counts in pages_sent, because its frame reached the bridge:
// with page 5 refused, pages 0 to 5 make 6.
struct Scenario {
  const char* name;
  std::vector<std::uint8_t> image;
  std::vector<std::string> sim_args;
  unsigned result;
  std::string log;      // the whole log view at the end
  // Written as "sector page" with 256 pages to a sector. It is normally the page after the last
  // one handled, so 10 pages give "0 10" and 257 give "1 1". A full flash of 2048 pages ends at "8
  // 255", not "8 0". After a refusal it is the refused page itself.
  std::string closing;  // position of the closing frame
  int pages_sent;       // FRAME 02 lines the bridge saw
  bool flash_holds_image;
};

// GoogleTest finds this by argument lookup and prints the name; otherwise it would show the
// parameter as a dump of raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class JobScenarioTest : public JobTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(JobScenarioTest, EndsAsExpected) {
  const Scenario& s = GetParam();
  const JobRun run = Run(WriteImage(s.image), s.sim_args);

  EXPECT_EQ(run.result, s.result);
  std::string log = s.log;
  if (const std::size_t at = log.find(kPort); at != std::string::npos)
    log.replace(at, std::string(kPort).size(), run.port);
  EXPECT_EQ(run.log, log);
  EXPECT_EQ(FramePositions(run.transcript, "C7"), std::vector<std::string>{"0 0"});
  EXPECT_EQ(FramePositions(run.transcript, "99"), std::vector<std::string>{s.closing});
  ASSERT_FALSE(run.transcript.empty());
  EXPECT_EQ(run.transcript.back(), "AT AT") << "the last AT follows the closing frame";
  EXPECT_EQ(static_cast<int>(FramePositions(run.transcript, "02").size()), s.pages_sent);
  for (const std::string& line : run.transcript) {
    EXPECT_EQ(line.find("trailer-bad"), std::string::npos) << line;
    // After a page that was not acknowledged the fill comes before the closing frame:
    // 0xFF bytes the bridge skips between frames, nothing else.
    if (s.result != RUN_PAGE_REFUSED) {
      EXPECT_EQ(line.rfind("STRAY", 0), std::string::npos) << line;
    } else if (line.starts_with("STRAY")) {
      EXPECT_EQ(line, "STRAY FF");
    }
  }
  if (s.flash_holds_image) {
    EXPECT_TRUE(run.flash == AsFlash(Head(s.image, std::min(s.image.size(), FLASH_BYTES))))
        << "the simulated flash does not hold the image";
  }
}

// The percentage is the page index over the page count, and the text appears once that page is
// acknowledged. A job that fails at page 1 of 10 therefore still shows 0.00%, and one that fails
// at page 5 shows 40.00%.
const std::string kProgressPage0Of10 = "Flashing   0.00% complete\n   0.2 seconds remaining";
const std::string kProgressPage4Of10 = "Flashing  40.00% complete\n   0.1 seconds remaining";
// Each countdown step replaces the one before, while the error texts are appended, so a failed
// erase check leaves this last step in front of its message.
const std::string kLastCountdown = "erasing flash..... wait 1sec";

// Blank pages move the position on without a frame: 5 data, 5 blank and 5 data pages give 10
// frames and close at "0 15", and 2048 blank ones give no frame but still close at "8 255". A cut
// last page counts as a page, so 10 pages and 136 bytes make 11 frames. With --ack-crlf the four
// bytes read for page 0 are "pass"; the CR LF left in the queue then spoils the reply to page 1,
// hence two frames and an error at page 1.
INSTANTIATE_TEST_SUITE_P(
    Images, JobScenarioTest,
    ::testing::Values(
        Scenario{"Exactly2048Pages", DataPages(0, 2048), {}, RUN_OK, kComplete, "8 255", 2048, true},
        Scenario{"BlankTailPastTheFlash", Concat({DataPages(0, 2048), BlankPages(300)}), {}, RUN_OK,
                 kComplete, "8 255", 2048, true},
        Scenario{"ShorterImage", DataPages(0, 10), {}, RUN_OK, kComplete, "0 10", 10, true},
        Scenario{"PartialLastPageIsSent", Concat({DataPages(0, 10), Head(DataPage(10), 136)}), {},
                 RUN_OK, kComplete, "0 11", 11, true},
        Scenario{"PartialLastPageAcrossASector", Concat({DataPages(0, 256), Head(DataPage(256), 1)}), {},
                 RUN_OK, kComplete, "1 1", 257, true},
        Scenario{"AllBlank2048Pages", BlankPages(2048), {}, RUN_OK, kComplete, "8 255", 0, true},
        Scenario{"BlankGapsAreSkipped", Concat({DataPages(0, 5), BlankPages(5), DataPages(10, 5)}), {},
                 RUN_OK, kComplete, "0 15", 10, true},
        Scenario{"SplitAcknowledgement", DataPages(0, 10), {"--split-ack"}, RUN_OK, kComplete,
                 "0 10", 10, true},
        Scenario{"RefusedPage", DataPages(0, 10), {"--refuse", "0:5"}, RUN_PAGE_REFUSED,
                 kProgressPage4Of10 + "\n\nFlash error at sector 0, page 5\n" + kErrorTail, "0 5", 6,
                 false},
        Scenario{"AcknowledgementWithCrLf", DataPages(0, 10), {"--ack-crlf"}, RUN_PAGE_REFUSED,
                 kProgressPage0Of10 + "\n\nFlash error at sector 0, page 1\n" + kErrorTail, "0 1", 2,
                 false},
        // Silent after the erase: the check of the erase finds nothing, no page is sent.
        Scenario{"BridgeSilentInFlashMode", DataPages(0, 10), {"--silent=flash"}, RUN_PAGE_REFUSED,
                 kLastCountdown + FormatText(FMT_ERASE_NOT_CONFIRMED, 0, 0, 0) + kErrorTail +
                     FormatText(FMT_NO_ANSWER_AFTER_CLOSING, kPort),
                 "0 0", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Ways out before the bridge is touched --------------------------------------

class ImageRefusedTest : public JobTest {
 protected:
  void ExpectRefused(const std::optional<std::string>& path, const std::string& texts,
                     unsigned result) {
    const JobRun run = Run(path);
    EXPECT_EQ(run.result, result);
    EXPECT_EQ(run.log, std::string(TXT_BEGIN) + texts);
    EXPECT_TRUE(run.transcript.empty()) << "the port was opened";
  }
  std::string NotFound(const std::string& path) {
    return std::string(TXT_FILE_NOT_FOUND) + path + "\n" + TXT_HELP_IMAGE;
  }
};

TEST_F(ImageRefusedTest, NoImageChosen) {
  ExpectRefused(std::nullopt, std::string(TXT_SELECT_IMAGE) + TXT_HELP_IMAGE, RUN_NO_IMAGE);
}

TEST_F(ImageRefusedTest, ImagesThatCannotBeOpenedOrAreNoRegularFile) {
  const std::string missing = (m_dir / "no such %s image.rpd").string();
  const std::string fifo = (m_dir / "image.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {missing, m_dir.Path().string(), std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    m_view.Replace(TXT_BEGIN);
    tovrak_test::Setup().Fresh();
    ExpectRefused(path, NotFound(path), RUN_FILE_ERROR);
  }
}

// An empty file would be erased onto the flash and reported as complete. A file of
// blank pages is an image: the flash then equals it (the AllBlank scenario above).
TEST_F(ImageRefusedTest, EmptyImageIsRefused) {
  const std::string path = WriteImage({}, "empty.rpd");
  ExpectRefused(path, FormatText(FMT_IMAGE_EMPTY, path.c_str()) + TXT_HELP_IMAGE, RUN_FILE_ERROR);
}

TEST_F(ImageRefusedTest, DataPastTheFlashIsRefused) {
  // Two pages of data beyond page 2047, one of them a partial last page.
  const auto image = Concat({DataPages(0, 2048), BlankPages(3), DataPage(2051), Head(DataPage(2052), 9)});
  // The 2 in the message counts pages with data only: the three blank pages 2048 to 2050 are left
  // out, and the 9-byte rest counts as one page.
  ExpectRefused(WriteImage(image), FormatText(FMT_IMAGE_TOO_LARGE, 2) + TXT_HELP_IMAGE,
                RUN_FILE_ERROR);
}

TEST_F(JobTest, PortThatCannotBeOpened) {
  for (const std::string& port : {(m_dir / "no-such-tty").string(), std::string("ttyNONE%s%n")}) {
    SCOPED_TRACE(port);
    m_view.Replace(TXT_BEGIN);
    const JobRun run = Run(WriteImage(DataPages(0, 2)), {}, port);
    EXPECT_EQ(run.result, RUN_PORT_ERROR);
    EXPECT_EQ(run.log, std::string(TXT_BEGIN) + "Cannot open serial port : " + port + "\n" +
                           TXT_HELP_OPEN_PORT);
    EXPECT_TRUE(run.transcript.empty());
  }
}

// ---- The handshake ---------------------------------------------------------------

class HandshakeTest : public JobTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(HandshakeTest, WrongThirdReplyEndsBeforeAnyFrame) {
  const JobRun run = Run(WriteImage(DataPages(0, 2)), GetParam());
  EXPECT_EQ(run.result, RUN_PORT_ERROR);
  ASSERT_FALSE(run.transcript.empty());
  EXPECT_EQ(run.log, std::string(TXT_BEGIN) + "Cannot find WeMOS on serial port : " +
                         tovrak_test::Setup().port_name + "\n" + TXT_HELP_NO_BRIDGE);
  // A silent bridge gets the three lines; one whose replies hold bytes but no answer
  // gets a few more, and nothing else.
  if (GetParam()[0] == "--silent") {
    EXPECT_EQ(run.transcript, kHandshakeOnly);
  } else {
    EXPECT_EQ(run.transcript,
              std::vector<std::string>(kHandshakeOnly.size() + HANDSHAKE_EXTRA_PINGS, "AT AT"));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, HandshakeTest,
                         ::testing::Values(std::vector<std::string>{"--silent"},
                                           std::vector<std::string>{"--garbage"}),
                         [](const auto& info) {
                           std::string name = info.param[0].substr(2);
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// A bridge stand-in on a pseudo-terminal that answers every line with one fixed reply.
class ScriptedPeer {
 public:
  // Any step that fails leaves the path empty and no thread running, which the test checks through
  // SlavePath. The thread starts last, when the descriptor it uses is ready.
  explicit ScriptedPeer(std::string reply) : m_reply(std::move(reply)) {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
    m_slavePath = ::ptsname(m_master);
    m_thread = std::thread([this] { Serve(); });
  }
  // The order matters: the thread has to be gone before the descriptor is closed, or it could poll
  // and read a closed or reused one.
  ~ScriptedPeer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_master >= 0) ::close(m_master);
  }
  const std::string& SlavePath() const { return m_slavePath; }
  int LinesSeen() const { return m_lines.load(); }

 private:
  void Serve() {
    while (!m_stop) {
      pollfd fd{m_master, POLLIN, 0};
      // The 10 ms limit lets the loop look at m_stop again when nothing arrives, so that the
      // destructor's join comes to an end.
      if (::poll(&fd, 1, 10) <= 0 || !(fd.revents & POLLIN)) continue;
      char bytes[256];
      const ssize_t got = ::read(m_master, bytes, sizeof bytes);
      if (got <= 0) {  // nobody holds the other side yet
        ::usleep(10'000);
        continue;
      }
      // Replies go by line ends, not by reads: two lines in one read get two replies, and a line
      // split over two reads gets one when its end arrives.
      for (ssize_t i = 0; i < got; ++i) {
        if (bytes[i] != '\n') continue;
        // Counted before the reply is written, so whoever has received a reply can rely on its
        // line being in LinesSeen.
        ++m_lines;
        [[maybe_unused]] const ssize_t sent = ::write(m_master, m_reply.data(), m_reply.size());
      }
    }
  }

  std::string m_reply;
  int m_master = -1;
  std::string m_slavePath;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_lines{0};
  std::thread m_thread;
};

TEST_F(JobTest, LongerThirdReplyIsNotTheBridge) {
  ScriptedPeer peer("AT\r\r\n\r\nOK\r\n\r\n");  // one CR LF more than the bridge sends
  ASSERT_FALSE(peer.SlavePath().empty());
  tovrak_test::Setup().image_path = WriteImage(DataPages(0, 2));
  tovrak_test::Setup().port_name = peer.SlavePath();
  EXPECT_EQ(tovrak_test::RunProc(&FlashThreadProc, m_view), RUN_PORT_ERROR);
  EXPECT_EQ(m_view.Text(), std::string(TXT_BEGIN) + "Cannot find WeMOS on serial port : " +
                               peer.SlavePath() + "\n" + TXT_HELP_NO_BRIDGE);
  // Its replies hold bytes: a few more "AT" lines, and nothing else.
  EXPECT_EQ(peer.LinesSeen(), 3 + HANDSHAKE_EXTRA_PINGS) << "only AT lines go out";
}

// ---- Stops -------------------------------------------------------------------------

TEST_F(JobTest, AbortBeforeTheEraseLeavesTheFlashAlone) {
  tovrak_test::Setup().stop.store(1);  // asked for while the job checks and opens the port
  const JobRun run = Run(WriteImage(DataPages(0, 4)));
  EXPECT_EQ(run.result, RUN_ABORTED);
  EXPECT_EQ(run.log, TXT_BEGIN);
  // Seen once the port is open: nothing is sent at all.
  EXPECT_EQ(run.transcript, std::vector<std::string>{});
}

TEST_F(JobTest, AbortInTheCountdown) {
  m_clock.on_sleep = [](int sleeps) {
    if (sleeps == 5) tovrak_test::Setup().stop.store(1);
  };
  const JobRun run = Run(WriteImage(DataPages(0, 4)));
  EXPECT_EQ(run.result, RUN_ABORTED);
  EXPECT_EQ(run.log, "erasing flash..... wait 8sec");
  EXPECT_EQ(FramePositions(run.transcript, "C7").size(), 1u);
  EXPECT_TRUE(FramePositions(run.transcript, "02").empty());
  EXPECT_EQ(FramePositions(run.transcript, "99"), std::vector<std::string>{"0 0"});
  EXPECT_EQ(run.transcript.back(), "AT AT");
}

TEST_F(JobTest, AbortInThePageLoopStopsAfterThatPage) {
  m_view.on_replace = [](const std::string& text) {
    if (text.rfind("Flashing  20.00%", 0) == 0) tovrak_test::Setup().stop.store(1);
  };
  const JobRun run = Run(WriteImage(DataPages(0, 10)));
  EXPECT_EQ(run.result, RUN_ABORTED);
  EXPECT_EQ(run.log, "Flashing  20.00% complete\n   0.2 seconds remaining");
  EXPECT_EQ(FramePositions(run.transcript, "02"), (std::vector<std::string>{"0 0", "0 1", "0 2"}));
  EXPECT_EQ(FramePositions(run.transcript, "99"), std::vector<std::string>{"0 3"});
  EXPECT_EQ(run.transcript.back(), "AT AT");
}

}  // namespace
}  // namespace jobtest
