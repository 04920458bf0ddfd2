// verify, read and ports of tovraktool-cli against the simulated bridge on a pty.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/serial_link.h"
#include "tests/bench_procs/bench_test_util.h"
#include "tests/readback/readback_fixture.h"
#include "tests/support/line_proxy.h"
#include "tests/support/support.h"

using namespace readback_test;
using tovrak_test::ReadFileBytes;
using tovrak_test::SimProcess;
using tovrak_test::TempDir;
using tovrak_test::WriteFileBytes;

namespace {

// ---- verify ---------------------------------------------------------------------------

struct VerifyCase {
  const char* name;
  std::vector<std::uint8_t> image;
  std::function<void(std::vector<std::uint8_t>&)> change_flash;  // after the image is in it
  std::vector<std::string> sim_args;
  int exit_status;
  std::vector<std::string> shown;      // each must stand in stdout
  std::size_t mismatch_lines;          // lines starting "mismatch: "
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::uint8_t> WithBlankPage(std::vector<std::uint8_t> image, std::size_t page) {
  std::fill_n(image.begin() + static_cast<long>(page * kPage), kPage, 0xFF);
  return image;
}

const auto kNoChange = [](std::vector<std::uint8_t>&) {};

std::vector<VerifyCase> VerifyCases() {
  return {
      {"AllMatchWithPartialLastPage", ImageBytes(700 * kPage + 100, 1), kNoChange, {}, 0,
       {"701 of 701 pages checked\n", "all pages match\n"}, 0},
      {"OnePageChanged", ImageBytes(400 * kPage, 2),
       [](std::vector<std::uint8_t>& flash) { flash[300 * kPage + 17] ^= 0x01; }, {}, 6,
       {"400 of 400 pages checked\n", "mismatch: sector 1, page 44\n", "1 page differs\n",
        "The flash does NOT hold the image: 1 page differs (sector 1, page 44).\n"
        "Flash it again to make it hold the image.\n"},
       1},
      // The padding of the partial last page is compared too, not only the bytes the file has.
      {"PaddingOfLastPageCompared", ImageBytes(3 * kPage + 10, 3),
       [](std::vector<std::uint8_t>& flash) { flash[3 * kPage + 200] = 0x00; }, {}, 6,
       {"mismatch: sector 0, page 3\n"}, 1},
      // A blank page of the image must read back blank as well.
      {"BlankImagePageCompared", WithBlankPage(ImageBytes(5 * kPage, 4), 2),
       [](std::vector<std::uint8_t>& flash) { flash[2 * kPage] = 0x12; }, {}, 6,
       {"mismatch: sector 0, page 2\n"}, 1},
      {"AtMostTwentyListed", tovrak_test::ShapedLikeRawImage(std::vector<std::uint8_t>(30 * kPage, 0x00)),
       [](std::vector<std::uint8_t>& flash) { std::fill_n(flash.begin(), 30 * kPage, 0xFF); }, {},
       6, {"30 of 30 pages checked\n", "mismatch: sector 0, page 19\n", "30 pages differ\n",
           "The flash does NOT hold the image: 30 pages differ (first sector 0, page 0).\n"}, 20},
      // A page that comes back short is a failure, never a match, whatever part of it came.
      {"ShortReadFails", ImageBytes(4 * kPage, 5), kNoChange, {"--short-read", "200"}, 3,
       {"0 of 4 pages checked\n", "Short read at sector 0, page 0: 200 of 256 bytes\n"}, 0},
      {"SilentBridgeFails", ImageBytes(4 * kPage, 6), kNoChange, {"--silent"}, 3,
       {"Cannot find WeMOS on serial port : "}, 0},
  };
}

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, ReportsAndExits) {
  const VerifyCase& c = GetParam();
  TempDir sim_dir;
  TempDir files;
  std::vector<std::uint8_t> flash = FlashHolding(c.image);
  c.change_flash(flash);
  WriteFileBytes(sim_dir / "flash.bin", flash);
  WriteFileBytes(files / "image.rpd", c.image);
  auto sim = SimProcess::Start(sim_dir.Path(), c.sim_args);
  ASSERT_TRUE(sim);

  const auto run = RunCli({"verify", "--port", sim->PortPath(), (files / "image.rpd").string()});
  EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
  for (const std::string& text : c.shown) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  }
  EXPECT_EQ(CountLinesStartingWith(run.out, "mismatch: "), c.mismatch_lines) << run.out;
  if (c.exit_status != 0) {
    EXPECT_EQ(run.out.find("all pages match"), std::string::npos);
  }
  EXPECT_EQ(sim->Flash(), flash) << "verify must not change the flash";
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyTest, ::testing::ValuesIn(VerifyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the pages the image covers are read, and flash mode is left at the next position.
TEST(VerifyWire, ReadsCoveredPagesThenLeavesFlashMode) {
  TempDir sim_dir;
  TempDir files;
  const auto image = ImageBytes(257 * kPage + 1, 7);  // 258 pages: the last one in sector 1
  WriteFileBytes(sim_dir / "flash.bin", FlashHolding(image));
  WriteFileBytes(files / "image.rpd", image);
  auto sim = SimProcess::Start(sim_dir.Path());
  ASSERT_TRUE(sim);

  const auto run = RunCli({"verify", "--port", sim->PortPath(), (files / "image.rpd").string()});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 99"));
  sim->Stop();
  const auto lines = sim->Transcript();
  EXPECT_EQ(CountTranscript(lines, "FRAME 03 "), 258u);
  EXPECT_EQ(CountTranscript(lines, "FRAME 02 "), 0u);
  EXPECT_EQ(CountTranscript(lines, "FRAME C7 "), 0u);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "FRAME 03 1 1 0");
  EXPECT_EQ(lines[lines.size() - 2], "FRAME 99 1 2 0");
  EXPECT_EQ(lines.back(), "AT AT");
}

// An image that cannot be used ends the run before the bridge is touched.
TEST(VerifyImage, UnusableImageExitsTwoWithoutTouchingTheBridge) {
  TempDir sim_dir;
  TempDir files;
  // Data in page 2049: past the end of the 512 KiB flash.
  WriteFileBytes(files / "too-large.rpd", std::vector<std::uint8_t>(kFlashBytes + kPage, 0x00));
  auto sim = SimProcess::Start(sim_dir.Path());
  ASSERT_TRUE(sim);
  for (const std::string name : {"missing.rpd", "too-large.rpd"}) {
    const auto run = RunCli({"verify", "--port", sim->PortPath(), (files / name).string()});
    EXPECT_EQ(run.exit_status, 2) << name << "\n" << run.out << run.err;
  }
  // A folder is no image either.
  EXPECT_EQ(RunCli({"verify", "--port", sim->PortPath(), files.Path().string()}).exit_status, 2);
  sim->Stop();
  EXPECT_EQ(CountTranscript(sim->Transcript(), "AT "), 0u);
}

TEST(VerifyStop, SigintLeavesFlashModeAndExitsFive) {
  TempDir sim_dir;
  TempDir files;
  const auto image = ImageBytes(kFlashBytes, 8);
  WriteFileBytes(sim_dir / "flash.bin", image);
  WriteFileBytes(files / "image.rpd", image);
  // 2048 page reads take over a second even on the untimed line: time enough to stop.
  auto sim = SimProcess::Start(sim_dir.Path());
  ASSERT_TRUE(sim);
  auto cli = tovrak_test::ProgramProcess::Start(
      tovrak_test::CliBinary(), {"verify", "--port", sim->PortPath(), (files / "image.rpd").string()});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 03 0 10 0"));
  cli->Signal(SIGINT);
  const auto run = cli->Wait(std::chrono::seconds(30));
  EXPECT_EQ(run.exit_status, 5) << run.out << run.err;
  EXPECT_NE(run.out.find("Stopped before sector 0, page "), std::string::npos) << run.out;
  ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 99"));
  sim->Stop();
  const auto lines = sim->Transcript();
  EXPECT_LT(CountTranscript(lines, "FRAME 03 "), 2048u);
  EXPECT_EQ(lines.back(), "AT AT");
}

// ---- read -----------------------------------------------------------------------------

// Each page twice in one flash-mode session, or once with --once, and the backup
// byte for byte.
TEST(Read, SavesTheWholeFlashByteForByte) {
  const struct {
    std::vector<std::string> options;
    std::size_t page_reads;
    const char* last_line;
  } cases[] = {{{}, 4096, " saved to "}, {{"--once"}, 2048, "read once: not compared with a second read\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_reads);
    TempDir sim_dir;
    TempDir out_dir;
    const auto flash = RandomBytes(kFlashBytes, 9);
    WriteFileBytes(sim_dir / "flash.bin", flash);
    auto sim = SimProcess::Start(sim_dir.Path());
    ASSERT_TRUE(sim);

    std::vector<std::string> args = {"read", "--port", sim->PortPath(), (out_dir / "backup.rpd").string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = RunCli(args);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_EQ(ReadFileBytes(out_dir / "backup.rpd"), flash);
    EXPECT_TRUE(OtherFiles(out_dir.Path(), {"backup.rpd"}).empty());
    ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 99"));
    sim->Stop();
    const auto lines = sim->Transcript();
    EXPECT_EQ(CountTranscript(lines, "FRAME 03 "), c.page_reads);
    EXPECT_EQ(CountTranscript(lines, "FRAME 99 "), 1u) << "both reads in one flash-mode session";
    const std::string last_line = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
    EXPECT_NE(last_line.find(c.last_line), std::string::npos) << run.out;
  }
}

// A disk that fills up mid-read (here: a file size limit of 100 KiB, with SIGXFSZ
// ignored so that the write fails instead): the error starts on a line of its own. The
// pages are written as the second read confirms them, once with --once.
TEST(Read, FullDiskGivesItsErrorOnALineOfItsOwn) {
  const struct {
    std::vector<std::string> options;
    const char* progress;
  } cases[] = {{{}, "Reading  59.77% complete (second read)\n"},
               {{"--once"}, "Reading  19.53% complete\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    TempDir sim_dir;
    TempDir out_dir;
    auto sim = SimProcess::Start(sim_dir.Path());
    ASSERT_TRUE(sim);
    const std::string out = (out_dir / "backup.rpd").string();
    std::vector<std::string> args = {"-c", "trap '' XFSZ; ulimit -f 100; exec \"$0\" \"$@\"",
                                     tovrak_test::CliBinary().string(), "read", "--port",
                                     sim->PortPath(), out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto run = tovrak_test::RunProgram("/bin/bash", args);
    EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
    EXPECT_EQ(run.out, c.progress + ("Cannot write " + out + ": File too large\n" + out +
                                     " was not written\n"));
    EXPECT_TRUE(OtherFiles(out_dir.Path(), {}).empty());
  }
}

TEST(Read, RefusesAnExistingOutUnlessForced) {
  TempDir sim_dir;
  TempDir out_dir;
  const auto flash = RandomBytes(kFlashBytes, 10);
  WriteFileBytes(sim_dir / "flash.bin", flash);
  const std::vector<std::uint8_t> old_contents = {'o', 'l', 'd'};
  WriteFileBytes(out_dir / "backup.rpd", old_contents);
  auto sim = SimProcess::Start(sim_dir.Path());
  ASSERT_TRUE(sim);
  const std::string out = (out_dir / "backup.rpd").string();

  const auto refused = RunCli({"read", "--port", sim->PortPath(), out});
  EXPECT_EQ(refused.exit_status, 2) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("Output file exists: " + out), std::string::npos) << refused.out;
  EXPECT_EQ(ReadFileBytes(out), old_contents);
  EXPECT_EQ(CountTranscript(sim->Transcript(), "AT "), 0u) << "refused before the bridge is touched";

  const auto forced = RunCli({"read", "--port", sim->PortPath(), "--force", out});
  EXPECT_EQ(forced.exit_status, 0) << forced.out << forced.err;
  EXPECT_EQ(ReadFileBytes(out), flash);
  EXPECT_TRUE(OtherFiles(out_dir.Path(), {"backup.rpd"}).empty());
}

// An OUT whose folder takes a new file but not that name is refused before the bridge is
// touched, as an existing one is, and the try leaves no file behind.
TEST(Read, RefusesAnOutThatCannotBeCreatedBeforeTheBridge) {
  TempDir sim_dir;
  TempDir out_dir;
  auto sim = SimProcess::Start(sim_dir.Path());
  ASSERT_TRUE(sim);
  const struct Case {
    const char* what;
    std::string out;
    std::string reason;
  } cases[] = {
      {"empty", "", "No such file or directory"},
      {"name too long", (out_dir / std::string(256, 'b')).string(), "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = tovrak_test::RunProgram(tovrak_test::CliBinary(),
                                             {"read", "--port", sim->PortPath(), c.out},
                                             out_dir.Path());
    EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "read...\nCannot create the output file \"" + c.out + "\": " + c.reason + "\n");
    EXPECT_EQ(CountTranscript(sim->Transcript(), "AT "), 0u) << "refused before the bridge is touched";
    EXPECT_TRUE(OtherFiles(out_dir.Path(), {}).empty());
  }
}

// A bridge that goes away mid-read leaves OUT as it was: absent, or the old file.
class ReadHangupTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReadHangupTest, LeavesOutAsItWas) {
  const bool out_existed = GetParam();
  TempDir sim_dir;
  TempDir out_dir;
  WriteFileBytes(sim_dir / "flash.bin", ImageBytes(kFlashBytes, 11));
  const std::vector<std::uint8_t> old_contents = {'o', 'l', 'd'};
  const std::string out = (out_dir / "backup.rpd").string();
  if (out_existed) WriteFileBytes(out, old_contents);
  auto sim = SimProcess::Start(sim_dir.Path(), {"--hangup-after", "700"});
  ASSERT_TRUE(sim);

  const auto run = RunCli({"read", "--port", sim->PortPath(), "--force", out});
  EXPECT_EQ(run.exit_status, 7) << run.out << run.err;
  EXPECT_NE(run.out.find("Short read at sector 2, page 188"), std::string::npos) << run.out;
  // The line went away with the bridge: said so, with the way out once it is back.
  EXPECT_NE(run.out.find("The serial port went away during the run: " + sim->PortPath()),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("once it is back, tovraktool-cli reset --port " + sim->PortPath()),
            std::string::npos)
      << run.err;
  if (out_existed) {
    EXPECT_EQ(ReadFileBytes(out), old_contents);
    EXPECT_TRUE(OtherFiles(out_dir.Path(), {"backup.rpd"}).empty());
  } else {
    EXPECT_TRUE(OtherFiles(out_dir.Path(), {}).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(OutBefore, ReadHangupTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Existing" : "Absent"; });

// A read that cannot finish leaves no file of its own anywhere: not when it is killed
// (the backup has no name until it is complete), not when OUT's folder is renamed under
// it (OUT's path then has no folder, and the run fails with exit 2).
TEST(Read, KilledOrWithItsFolderRenamedLeavesNoFileBehind) {
  for (const bool kill_it : {true, false}) {
    SCOPED_TRACE(kill_it ? "SIGKILL" : "folder renamed");
    TempDir sim_dir;
    TempDir out_dir;
    WriteFileBytes(sim_dir / "flash.bin", ImageBytes(kFlashBytes, 12));
    auto sim = SimProcess::Start(sim_dir.Path());
    ASSERT_TRUE(sim);
    std::filesystem::create_directory(out_dir / "backups");
    const std::string out = (out_dir / "backups" / "backup.rpd").string();
    auto cli = tovrak_test::ProgramProcess::Start(tovrak_test::CliBinary(),
                                                  {"read", "--port", sim->PortPath(), out});
    ASSERT_TRUE(cli);
    ASSERT_TRUE(sim->WaitForTranscriptLine("FRAME 03 0 20 0"));
    if (kill_it) {
      cli->Signal(SIGKILL);
    } else {
      std::filesystem::rename(out_dir / "backups", out_dir / "moved");
    }
    const auto run = cli->Wait();
    if (kill_it) {
      EXPECT_EQ(run.exit_status, 128 + SIGKILL);
      EXPECT_TRUE(OtherFiles(out_dir / "backups", {}).empty());
    } else {
      EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
      EXPECT_NE(run.out.find("Cannot write " + out), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(out + " was not written"), std::string::npos) << run.out;
      EXPECT_TRUE(OtherFiles(out_dir / "moved", {}).empty());
    }
    EXPECT_EQ(OtherFiles(out_dir.Path(), {"backups", "moved"}).size(), 0u);
  }
}

// Off a terminal, verify's and read's progress lines carry the estimate as flash's do.
TEST(ReadbackProgress, PlainLinesCarryTheEstimate) {
  TempDir dir;
  auto sim = SimProcess::Start(dir.Path());
  ASSERT_TRUE(sim);
  const std::string image = (dir / "image.rpd").string();
  WriteFileBytes(image, RandomBytes(4 * kPage, 7));
  // Random bytes are no raw programming data: --any-image compares them all the same.
  const auto verify = RunCli({"verify", "--any-image", "--port", sim->PortPath(), image});
  EXPECT_EQ(verify.exit_status, 6) << verify.err;  // the simulated flash is blank
  EXPECT_NE(verify.err.find("verifying  25% (1 of 4 pages), about 1 s left\n"), std::string::npos)
      << verify.err;
  const auto read = RunCli({"read", "--port", sim->PortPath(), (dir / "backup.rpd").string()});
  EXPECT_EQ(read.exit_status, 0) << read.err;
  // The figure is measured in real time from the 100th page on: any whole number.
  // The pages of both reads are counted.
  const std::string line = "\nreading   5% (205 of 4096 pages), about ";
  const std::size_t at = read.err.find(line);
  ASSERT_NE(at, std::string::npos) << read.err;
  const std::size_t digits = at + line.size();
  const std::size_t end = read.err.find_first_not_of("0123456789", digits);
  EXPECT_GT(end, digits) << read.err;
  EXPECT_EQ(read.err.compare(end, 8, " s left\n"), 0) << read.err;
}

// ---- read on a line that changes what it carries -------------------------------------

// The simulator as a process on a pty, its line faulty in the answers to page reads (or,
// through a proxy between the two, a request frame's page address spoiled on its way to
// the bridge): a backup that is saved holds the flash; a run that cannot vouch for a page
// saves none. One read (--once) of the same line saves what came.
TEST(ReadLineFaults, NoSavedBackupDiffersFromTheFlash) {
  // The read frame of sector 1 begins 00 31 02 13; its fifth byte carries the high
  // nibble of the page in its high half. Flipped in the 17th (page 16, 0x14) it asks for
  // page 48 (0x34).
  const tovrak_test::LineFault page_16_asked_as_48{.kind = tovrak_test::LineFault::Kind::Flip,
                                                   .direction = tovrak_test::LineFault::Direction::ToBridge,
                                                   .anchor = std::string("\x00\x31\x02\x13", 4),
                                                   .occurrence = 17,
                                                   .offset = 0,
                                                   .flip_mask = 0x20};
  const struct {
    const char* name;
    std::vector<std::string> sim_args;
    std::optional<tovrak_test::LineFault> line;
    bool once;
    int exit_status;
    const char* shown;
    bool saved_is_flash;
  } cases[] = {
      {"flipped data and addresses",
       {"--flip-data", "64", "--flip-address", "64", "--fault-seed", "3"}, std::nullopt, false, 0,
       " were read again: their first two reads differed\n", true},
      {"dropped byte", {"--drop-byte", "1500", "--fault-seed", "1"}, std::nullopt, false, 7,
       " was not written\n", false},
      {"address spoiled on the way", {}, page_16_asked_as_48, false, 0,
       "1 page was read again: its first two reads differed\n", true},
      {"address spoiled on the way, read once", {}, page_16_asked_as_48, true, 0,
       "read once: not compared with a second read\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sim_dir;
    TempDir out_dir;
    const auto flash = RandomBytes(kFlashBytes, 31);
    WriteFileBytes(sim_dir / "flash.bin", flash);
    auto sim = SimProcess::Start(sim_dir.Path(), c.sim_args);
    ASSERT_TRUE(sim);
    std::unique_ptr<tovrak_test::LineProxy> proxy;
    if (c.line) {
      proxy = tovrak_test::LineProxy::Start(sim->PortPath(), *c.line);
      ASSERT_TRUE(proxy);
    }
    const std::string out = (out_dir / "backup.rpd").string();
    std::vector<std::string> args = {"read", "--port", proxy ? proxy->PortPath() : sim->PortPath(), out};
    if (c.once) args.push_back("--once");
    const auto run = RunCli(args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    if (c.exit_status != 0) {
      EXPECT_TRUE(OtherFiles(out_dir.Path(), {}).empty());
    } else if (c.saved_is_flash) {
      EXPECT_EQ(ReadFileBytes(out), flash);
    } else {
      // The page asked for as another was saved as that one: the fault is a real one.
      std::vector<std::uint8_t> spoiled = flash;
      std::copy_n(flash.begin() + long((256 + 48) * kPage), kPage, spoiled.begin() + long((256 + 16) * kPage));
      EXPECT_EQ(ReadFileBytes(out), spoiled);
    }
    if (proxy) {
      proxy->Stop();
      EXPECT_TRUE(proxy->FaultDone());
    } else {
      sim->Stop();
      EXPECT_GT(CountTranscript(sim->Transcript(), "FAULT "), 0u) << "the line was faulty";
    }
  }
}

// ---- ports ----------------------------------------------------------------------------

std::string LineFor(const std::string& out, const std::string& path) {
  const std::size_t at = out.find(path + "  ");
  if (at == std::string::npos) return {};
  return out.substr(at, out.find('\n', at) - at);
}

// ---- A reply to "AT+FLASH=t" that comes late ---------------------------------------------

// Every run that reads pages takes the line to a known state before its first read: a
// reply that comes a little late is awaited and dropped, and one that comes later still
// shifts the pages after it, which no run saves or compares as the flash's contents.
struct LateCase {
  const char* name;
  // The command and its arguments; "IMAGE" and "OUT" stand for the files.
  std::vector<std::string> command;
  std::vector<std::string> sim_args;
  int exit_status;
  std::vector<std::string> shown;      // each must stand in stdout
  std::vector<std::string> not_shown;  // none may
  bool out_is_flash = false;           // read: OUT holds the flash (otherwise: no OUT)
  int pages_read = -1;                 // FRAME 03 lines the bridge saw; -1: not counted
  int image_pages = 4;
  // A line between the command line and the bridge that holds part of a reply back.
  std::optional<tovrak_test::LineFault> line{};
};

void PrintTo(const LateCase& c, std::ostream* out) { *out << c.name; }

const std::string kSurplus = "More bytes came than were asked for, by sector ";
// The image of these cases, which the flash holds.
std::vector<std::uint8_t> LateImage(int pages = 4) {
  std::vector<std::uint8_t> image = RandomBytes(std::size_t(pages) * kPage, 21);
  tovrak_test::ShapeLikeRawImage(image);
  return image;
}

std::vector<LateCase> LateCases() {
  // The line of "AT+FLASH=t" in each run's preamble: verify, read and compare ping twice
  // and ask for the soft access point, dump-pages pings once.
  const std::vector<std::string> late_4 = {"--late-reply", "4:350"};
  const std::vector<std::string> later_4 = {"--late-reply", "4:3000"};
  // The part of page 0 that the late reply's 19 bytes push out of the first read.
  const tovrak_test::LineFault rest_held_back{.kind = tovrak_test::LineFault::Kind::Delay,
                                              .direction = tovrak_test::LineFault::Direction::ToHost,
                                              .anchor = "AT+FLASH=t\r\r\n\r\nOK\r\n",
                                              .offset = kPage - 19,
                                              .delay_ms = 50};
  const std::string page_0 = "============== page 0 ======================\n" + benchtest::Dump(LateImage());
  return {
      {"ReadAwaitsIt", {"read", "OUT"}, late_4, 0, {"2048 pages (524288 bytes) saved"}, {}, true},
      {"VerifyAwaitsIt", {"verify", "IMAGE"}, late_4, 0, {"all pages match\n"}, {}},
      {"CompareAwaitsIt", {"bench", "compare", "IMAGE"}, late_4, 0, {"mismatch count = 0\n"}, {}},
      {"DumpPagesAwaitsIt", {"bench", "dump-pages"}, {"--late-reply", "3:350"}, 0, {page_0}, {}},
      // Later than the wait: the first page read holds more than the page, and the run
      // stops there.
      {"ReadStopsAtTheFirstShiftedPage", {"read", "OUT"}, later_4, 3,
       {kSurplus + "0, page 0", " was not written\n"}, {"saved"}, false, 1},
      {"CompareStopsAtTheFirstShiftedPage", {"bench", "compare", "IMAGE"}, later_4, 0,
       {"more bytes came than were read: no count is given\n"}, {"mismatch count"}, false, 1},
      // The rest of a shifted page can still be on its way when the page has been read
      // (here held back on the line): what comes after the last page shows the shift.
      {"VerifySeesTheShiftAfterItsLastPage", {"verify", "IMAGE"}, later_4, 3,
       {kSurplus + "0, page 0"}, {"all pages match", "differ"}, false, 1, 1, rest_held_back},
      {"CompareSeesTheShiftAfterItsLastPage", {"bench", "compare", "IMAGE"}, later_4, 0,
       {"more bytes came than were read: no count is given\n"}, {"mismatch count"}, false, 1, 1,
       rest_held_back},
  };
}

class LateReplyTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateReplyTest, NoByteOfItIsTakenForAPage) {
  const LateCase& c = GetParam();
  TempDir sim_dir;
  TempDir files;
  const auto image = LateImage(c.image_pages);
  WriteFileBytes(sim_dir / "flash.bin", FlashHolding(image));
  WriteFileBytes(files / "image.rpd", image);
  auto sim = SimProcess::Start(sim_dir.Path(), c.sim_args);
  ASSERT_TRUE(sim);
  std::unique_ptr<tovrak_test::LineProxy> proxy;
  if (c.line) {
    proxy = tovrak_test::LineProxy::Start(sim->PortPath(), *c.line);
    ASSERT_TRUE(proxy);
  }
  const std::string port = proxy ? proxy->PortPath() : sim->PortPath();

  std::vector<std::string> args;
  for (const std::string& arg : c.command) {
    args.push_back(arg == "IMAGE" ? (files / "image.rpd").string()
                   : arg == "OUT" ? (files / "backup.rpd").string()
                                  : arg);
  }
  args.insert(args.end(), {"--port", port});
  const auto run = RunCli(args);
  if (proxy) {
    proxy->Stop();
    EXPECT_TRUE(proxy->FaultDone());
  }
  if (c.pages_read >= 0) {
    sim->Stop();
    EXPECT_EQ(CountTranscript(sim->Transcript(), "FRAME 03 "), std::size_t(c.pages_read));
  }
  EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
  for (const std::string& text : c.shown)
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  for (const std::string& text : c.not_shown)
    EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  EXPECT_EQ(std::filesystem::exists(files / "backup.rpd"), c.out_is_flash);
  if (c.out_is_flash) {
    EXPECT_EQ(ReadFileBytes(files / "backup.rpd"), FlashHolding(image));
  }
}

INSTANTIATE_TEST_SUITE_P(FlashModeReply, LateReplyTest, ::testing::ValuesIn(LateCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ports, ProbeFindsTheBridgeAndNeverForcesABusyPort) {
  TempDir free_dir;
  TempDir held_dir;
  auto free_sim = SimProcess::Start(free_dir.Path());
  auto held_sim = SimProcess::Start(held_dir.Path());
  ASSERT_TRUE(free_sim && held_sim);
  const std::string missing = (free_dir / "no-such-tty").string();

  // Listing alone opens nothing.
  const auto listed = RunCli({"ports", free_sim->PortPath()});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find(free_sim->PortPath()), std::string::npos) << listed.out;
  EXPECT_EQ(CountTranscript(free_sim->Transcript(), "AT "), 0u);

  const HANDLE held = OpenBridgePort(held_sim->PortPath());
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto probed =
      RunCli({"ports", "--probe", free_sim->PortPath(), held_sim->PortPath(), missing});
  CloseHandle(held);
  EXPECT_EQ(probed.exit_status, 0) << probed.err;
  // The masked echo only with --verbose.
  EXPECT_NE(LineFor(probed.out, free_sim->PortPath()).find("bridge answers"), std::string::npos)
      << probed.out;
  EXPECT_EQ(probed.out.find("AT.....OK.."), std::string::npos) << probed.out;
  EXPECT_NE(LineFor(probed.out, held_sim->PortPath()).find("busy"), std::string::npos)
      << probed.out;
  EXPECT_NE(LineFor(probed.out, missing).find("no such device"), std::string::npos) << probed.out;
  EXPECT_EQ(CountLinesStartingWith(probed.out, "/"), 3u) << "only the named devices: " << probed.out;
  EXPECT_EQ(CountTranscript(free_sim->Transcript(), "AT AT"), 1u);
  EXPECT_EQ(CountTranscript(held_sim->Transcript(), "AT "), 0u);

  const auto verbose = RunCli({"ports", "--probe", "--verbose", free_sim->PortPath()});
  EXPECT_NE(LineFor(verbose.out, free_sim->PortPath()).find("bridge answers AT.....OK.."),
            std::string::npos)
      << verbose.out;
}

// --probe exits 3 when no port answers as a bridge, whatever each gave; a listing alone
// exits 0. The JSON lines carry each port's answer.
TEST(Ports, ProbeWithoutAnyBridgeExitsThree) {
  TempDir bridge_dir;
  TempDir silent_dir;
  auto bridge = SimProcess::Start(bridge_dir.Path());
  auto silent = SimProcess::Start(silent_dir.Path(), {"--silent"});
  ASSERT_TRUE(bridge && silent);
  const std::string missing = (silent_dir / "no-such-tty").string();
  const struct {
    std::vector<std::string> args;
    int exit;
  } cases[] = {
      {{"ports", "--probe", silent->PortPath(), missing}, 3},
      {{"ports", "--probe", "--json", silent->PortPath()}, 3},
      {{"ports", silent->PortPath(), missing}, 0},
      {{"ports", "--probe", silent->PortPath(), bridge->PortPath()}, 0},
  };
  for (const auto& c : cases) {
    const auto run = RunCli(c.args);
    EXPECT_EQ(run.exit_status, c.exit) << c.args.size() << " args: " << run.out << run.err;
  }
  const auto json = RunCli({"ports", "--probe", "--json", silent->PortPath(), bridge->PortPath()});
  EXPECT_EQ(json.out, R"({"path":")" + silent->PortPath() + R"(","kind":"unlisted","offered":false,"probe":"no_answer"})" "\n" +
                          R"({"path":")" + bridge->PortPath() +
                          R"(","kind":"unlisted","offered":false,"probe":"bridge_answers","reply":"AT.....OK.."})" "\n"
                          R"({"event":"result","run":"ports","status":0,"result":"ok"})" "\n");
}

}  // namespace
