// What the operator reads while the job runs: the erase countdown, the percent and
// the estimate of the seconds remaining, on the virtual clock.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/flash_job.h"
#include "engine/serial_link.h"
#include "tests/job/job_test_support.h"

using namespace tovrak;

namespace jobtest {
namespace {

std::vector<std::string> ProgressTexts(const std::vector<std::string>& replaced) {
  std::vector<std::string> texts;
  for (const std::string& text : replaced) {
    if (text.rfind("Flashing ", 0) == 0) texts.push_back(text);
  }
  return texts;
}

double EstimateOf(const std::string& progress_text) {
  double percent = 0, seconds = -1;
  std::sscanf(progress_text.c_str(), "Flashing %lf%% complete\n%lf", &percent, &seconds);
  return seconds;
}

TEST_F(JobTest, CountdownShowsTwentyOneTextsOverTenSeconds) {
  const JobRun run = Run(WriteImage(DataPages(0, 1)));
  ASSERT_EQ(run.result, RUN_OK);
  std::vector<std::string> countdown;
  for (const std::string& text : run.replaced) {
    if (text.rfind("erasing", 0) == 0) countdown.push_back(text);
  }
  std::vector<std::string> expected = {"erasing flash..... wait 10sec"};
  for (int figure = 10; figure >= 1; --figure) {
    for (int twice = 0; twice < 2; ++twice) {
      expected.push_back("erasing flash..... wait " + std::to_string(figure) + "sec");
    }
  }
  EXPECT_EQ(countdown, expected);
  EXPECT_EQ(m_clock.SleptMs(), 10'000);
  EXPECT_EQ(run.replaced.front(), expected.front()) << "the countdown begins the replaced texts";
}

// The estimate starts from the link's own pace: the time a page's bytes take on the
// line at 115200 baud (23.6 ms), or 140 ms when every pause is slept in full.
struct PaceCase {
  const char* name;
  LinkTiming timing;
  const char* first_text;
};

void PrintTo(const PaceCase& pace, std::ostream* out) { *out << pace.name; }

class StartingPaceTest : public JobTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(StartingPaceTest, FirstProgressOfAFullFlash) {
  m_view.request.timing = GetParam().timing;
  const JobRun run = Run(WriteImage(DataPages(0, 2048)));
  ASSERT_EQ(run.result, RUN_OK);
  const auto progress = ProgressTexts(run.replaced);
  ASSERT_EQ(progress.size(), 2048u);
  EXPECT_EQ(progress.front(), GetParam().first_text);
  EXPECT_EQ(progress.back().substr(0, 26), "Flashing  99.95% complete\n");
  EXPECT_EQ(run.replaced.back(), "100.00% complete\nPls power-down the gadget for the next step.");
}

INSTANTIATE_TEST_SUITE_P(
    Paces, StartingPaceTest,
    ::testing::Values(
        PaceCase{"LineSpeed", LinkTiming::Responsive,
                 "Flashing   0.00% complete\n  48.4 seconds remaining"},
        PaceCase{"Strict", LinkTiming::Strict, "Flashing   0.00% complete\n 286.7 seconds remaining"}),
    [](const auto& info) { return std::string(info.param.name); });

// The estimate keeps the link's pace for the first 100 pages, then the average the
// steady millisecond clock measured; the time shown never rises, whether the
// measured pages are fast or slow.
struct RateCase {
  const char* name;
  std::int64_t ms_per_reading;  // the time each page is measured to take
  const char* page_100_text;
  const char* last_text;
};

void PrintTo(const RateCase& rate, std::ostream* out) { *out << rate.name; }

class EstimateTest : public JobTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(EstimateTest, FollowsTheMeasuredRateButNeverRises) {
  m_clock.advance_ms_per_reading = GetParam().ms_per_reading;
  const JobRun run = Run(WriteImage(DataPages(0, 200)));
  ASSERT_EQ(run.result, RUN_OK);
  const auto progress = ProgressTexts(run.replaced);
  ASSERT_EQ(progress.size(), 200u);
  EXPECT_EQ(progress[0], "Flashing   0.00% complete\n   4.7 seconds remaining");
  EXPECT_EQ(progress[99], "Flashing  49.50% complete\n   2.4 seconds remaining");
  EXPECT_EQ(progress[100], GetParam().page_100_text);
  EXPECT_EQ(progress[199], GetParam().last_text);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(EstimateOf(progress[i]), EstimateOf(progress[i - 1])) << "page " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EstimateTest,
    ::testing::Values(
        // Pages that take no time: the measured rate is 0 ms per page.
        RateCase{"FastPages", 0, "Flashing  50.00% complete\n   0.0 seconds remaining",
                 "Flashing  99.50% complete\n   0.0 seconds remaining"},
        // Pages a little slower than the line: the figure waits at the last one shown
        // until the measured rate has caught up with it, then falls with it.
        RateCase{"NearLineSpeed", 26, "Flashing  50.00% complete\n   2.4 seconds remaining",
                 "Flashing  99.50% complete\n   0.0 seconds remaining"},
        // Pages of a second each: 100 pages left x 1 s is more than shown already.
        RateCase{"SlowPages", 1000, "Flashing  50.00% complete\n   2.4 seconds remaining",
                 "Flashing  99.50% complete\n   1.0 seconds remaining"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobTest, BlankGapsKeepThePercentBelowHundred) {
  std::vector<std::uint8_t> image = DataPages(0, 5);
  AppendBytes(image, BlankPages(5));
  AppendBytes(image, DataPages(10, 5));
  const JobRun run = Run(WriteImage(image));
  ASSERT_EQ(run.result, RUN_OK);
  const std::vector<std::string> expected = {
      "Flashing   0.00% complete\n   0.2 seconds remaining",
      "Flashing  10.00% complete\n   0.2 seconds remaining",
      "Flashing  20.00% complete\n   0.2 seconds remaining",
      "Flashing  30.00% complete\n   0.2 seconds remaining",
      "Flashing  40.00% complete\n   0.1 seconds remaining",
      "Flashing  50.00% complete\n   0.1 seconds remaining",
      "Flashing  60.00% complete\n   0.1 seconds remaining",
      "Flashing  70.00% complete\n   0.1 seconds remaining",
      "Flashing  80.00% complete\n   0.0 seconds remaining",
      "Flashing  90.00% complete\n   0.0 seconds remaining",
  };
  EXPECT_EQ(ProgressTexts(run.replaced), expected);
}

}  // namespace
}  // namespace jobtest
