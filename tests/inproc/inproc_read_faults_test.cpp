// `read` against a line that changes what it carries, in the in-process bridge's virtual
// time: a bit of a page flipped, a page address spoiled, a byte lost. Whatever the line
// does, a backup that is saved holds what the flash holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge-inproc/inproc_bridge.h"
#include "engine/constants.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "engine/readback.h"
#include "tests/support/support.h"
#include "tests/support/run_setup.h"

using namespace tovrak;

namespace {

class TextView final : public LogView, public FrontEnd {
 public:
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override { m_text.append(text); }
  void Replace(std::string_view text) override {
    m_text.assign(text);
    if (on_replace) on_replace(text);
  }
  const std::string& Text() const { return m_text; }
  std::function<void(std::string_view)> on_replace;

 private:
  std::string m_text;
};

// What a read run left: its result, its last text, the backup when one was saved, and
// the page reads the bridge answered.
struct ReadRun {
  unsigned result = 0;
  std::string text;
  std::optional<std::vector<std::uint8_t>> backup;
  std::size_t page_reads = 0;
  std::vector<std::string> frames;
  std::string out;  // the backup's path
};

class InprocReadFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto image = tovrak_test::RealFixture("cyclone3-b-padded.rpd");
    if (!image) GTEST_SKIP() << "the real images are not there";
    // A real image fills the flash: pages of data, and 52 blank pages at the end.
    m_flash = tovrak_test::ReadFileBytes(*image);
    ASSERT_EQ(m_flash.size(), FLASH_BYTES);
  }
  void TearDown() override { tovrak_test::Setup().Fresh(); }

  // `on_text`: called with each text the run shows in place of the last.
  ReadRun Read(const tovrak_sim::Faults& faults, bool once = false,
               std::function<void(std::string_view)> on_text = {}) {
    tovrak_sim::Config config;
    config.faults = faults;
    inproc_bridge::Reset(config);
    inproc_bridge::Bridge().Flash() = m_flash;
    tovrak_test::Setup().Fresh();
    tovrak_test::Setup().port_name = inproc_bridge::kBridgeDevice;
    const std::filesystem::path out = m_dir.Path() / ("backup-" + std::to_string(m_runs++) + ".rpd");
    TextView view;
    view.request.kind = RunKind::Read;
    view.request.out_path = out.string();
    view.request.read_once = once;
    view.on_replace = std::move(on_text);
    ReadRun run;
    run.out = out.string();
    run.result = tovrak_test::RunProc(&ReadFlashProc, view);
    EXPECT_EQ(inproc_bridge::OpenPorts(), 0);
    run.text = view.Text();
    if (std::filesystem::exists(out)) run.backup = tovrak_test::ReadFileBytes(out);
    for (const auto& entry : inproc_bridge::TakeTranscript()) {
      if (entry.line.starts_with("FRAME 03 ")) ++run.page_reads;
      if (entry.line.starts_with("FRAME ")) run.frames.push_back(entry.line);
    }
    EXPECT_EQ(inproc_bridge::Bridge().Flash(), m_flash) << "a read changes nothing";
    return run;
  }

  std::vector<std::uint8_t> m_flash;
  tovrak_test::TempDir m_dir;
  int m_runs = 0;
};

// With --flip-data 4096 this seed flips one bit in one read of a whole read run.
constexpr std::uint32_t kOneFlipSeed = 2;

tovrak_sim::Faults LineFaults(int flip_data, int flip_address, int drop_byte, std::uint32_t seed) {
  tovrak_sim::Faults faults;
  faults.flip_data_one_in = flip_data;
  faults.flip_address_one_in = flip_address;
  faults.drop_byte_one_in = drop_byte;
  faults.fault_seed = seed;
  return faults;
}

// Each kind of fault, alone and together, over several seeds: a run either saves the
// flash as it is, or saves nothing and says why. A lost byte makes its page short, which
// ends the run (exit 7); a flipped bit or address makes the two reads of a page differ,
// which a third read settles.
TEST_F(InprocReadFaultTest, NoSavedBackupDiffersFromTheFlash) {
  enum class Ends { Saved, Short, Either };
  const struct {
    const char* name;
    int flip_data, flip_address, drop_byte;
    Ends ends;
  } cases[] = {
      {"flipped data", 64, 0, 0, Ends::Saved},
      {"flipped address", 0, 64, 0, Ends::Saved},
      {"dropped byte", 0, 0, 1500, Ends::Short},
      {"all three", 64, 64, 8000, Ends::Either},
  };
  constexpr std::uint32_t kSeeds = 8;
  for (const auto& c : cases) {
    int saved = 0;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const auto faults = LineFaults(c.flip_data, c.flip_address, c.drop_byte, seed);
      const ReadRun run = Read(faults);
      if (run.result == RUN_OK) {
        ++saved;
        ASSERT_TRUE(run.backup);
        EXPECT_EQ(*run.backup, m_flash);
        // Every page twice, and again for each page whose two reads differed.
        EXPECT_GT(run.page_reads, std::size_t(2 * FLASH_PAGES));
        EXPECT_NE(run.text.find(" were read again: their first two reads differed\n"),
                  std::string::npos)
            << run.text;
        // One read of the same line saves what came: the faults are real ones.
        const ReadRun once = Read(faults, true);
        ASSERT_TRUE(once.backup) << once.text;
        EXPECT_NE(*once.backup, m_flash) << "one read did not meet the fault";
        EXPECT_TRUE(once.text.ends_with(TXT_READ_ONCE)) << once.text;
        EXPECT_EQ(once.page_reads, std::size_t(FLASH_PAGES));
      } else {
        EXPECT_EQ(run.result, RUN_SHORT_READ) << run.text;
        EXPECT_NE(c.ends, Ends::Saved) << run.text;
        EXPECT_FALSE(run.backup) << run.text;
        EXPECT_NE(run.text.find(" was not written\n"), std::string::npos) << run.text;
      }
    }
    if (c.ends == Ends::Short) {
      EXPECT_EQ(saved, 0) << c.name;
    } else {
      EXPECT_GT(saved, 0) << c.name << ": no run got through";
    }
  }
}

// Where reading a page again ends the run, at that page of the second read: nothing
// saved, the failure on a line of its own below the first read's progress, flash mode
// left at that page. A page that reads differently every time (every read of it has a
// bit flipped) fails after five reads with exit 6; one read again that comes back short
// is a short read.
TEST_F(InprocReadFaultTest, ReadingAPageAgainThatFailsEndsTheRunAtThatPage) {
  tovrak_sim::Faults short_again = LineFaults(1, 0, 0, 7);
  short_again.short_read = 100;
  short_again.short_read_after = FLASH_PAGES + 1;  // the first read again of page 0
  const struct {
    const char* name;
    tovrak_sim::Faults faults;
    unsigned result;
    std::string failure;
    std::size_t page_reads;
  } cases[] = {
      {"never alike", LineFaults(1, 0, 0, 7), RUN_MISMATCH, FormatText(FMT_READ_NEVER_ALIKE, 0, 0, 5),
       std::size_t(FLASH_PAGES + 1 + READ_AGAIN_AT_MOST)},
      {"short when read again", short_again, RUN_SHORT_READ,
       FormatText(FMT_SHORT_READ, 0, 0, 100), std::size_t(FLASH_PAGES + 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadRun run = Read(c.faults);
    EXPECT_EQ(run.result, c.result) << run.text;
    EXPECT_FALSE(run.backup);
    EXPECT_EQ(run.text, FormatText(FMT_READ_PROGRESS, 50.0) + "\n" + c.failure + run.out +
                            " was not written\n");
    EXPECT_EQ(run.page_reads, c.page_reads);
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(run.frames.back(), "FRAME 99 0 0 0");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()),
                            std::filesystem::directory_iterator()),
              0)
        << "nothing left in the folder";
  }
}

// A stop asked for during the second read ends the run before the next page: nothing
// saved, exit 5, flash mode left at that page.
TEST_F(InprocReadFaultTest, AStopDuringTheSecondReadSavesNothing) {
  // Asked for once the second read's first page is shown.
  const ReadRun run = Read({}, false, [](std::string_view text) {
    if (text.find("(second read)") != std::string_view::npos) tovrak_test::Setup().stop.store(1);
  });
  EXPECT_EQ(run.result, RUN_ABORTED) << run.text;
  EXPECT_FALSE(run.backup);
  EXPECT_EQ(run.text, FormatText(FMT_READ_SECOND_PROGRESS, 100.0 * (FLASH_PAGES + 1) / (2 * FLASH_PAGES)) +
                          "\n" + FormatText(FMT_READBACK_STOPPED, 0, 1) + run.out + " was not written\n");
  EXPECT_EQ(run.page_reads, std::size_t(FLASH_PAGES + 1));
  ASSERT_FALSE(run.frames.empty());
  EXPECT_EQ(run.frames.back(), "FRAME 99 0 1 0");
}

// A fault that strikes a single read of the run (this seed flips one bit in one of its
// 4097 reads): that page is read a third time, saved as the flash holds it, and the text
// says so in the singular.
TEST_F(InprocReadFaultTest, OnePageReadAgainIsSaidInTheSingular) {
  const ReadRun run = Read(LineFaults(4096, 0, 0, kOneFlipSeed));
  EXPECT_EQ(run.result, RUN_OK) << run.text;
  EXPECT_EQ(run.page_reads, std::size_t(2 * FLASH_PAGES + 1));
  ASSERT_TRUE(run.backup);
  EXPECT_EQ(*run.backup, m_flash);
  EXPECT_TRUE(run.text.ends_with(TXT_READ_ONE_PAGE_AGAIN)) << run.text;
}

}  // namespace
