// What the window's progress bar shows for the run's progress values and at a job's end.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engine/constants.h"
#include "engine/result.h"
#include "window/rules/progress_bar.h"

namespace {

using namespace tovrak;
namespace dlg = tovrak::dialog;
using dlg::BarState;
using dlg::BarView;
using Phase = RunProgress::Phase;

// The bar's three fields are compared with `bar`, and the words drawn from the computed bar with
// `text`.
struct ProgressCase {
  const char* what;
  RunProgress progress;
  BarView bar;
  const char* text;
};

// While erasing, only the fourth progress value, the time left, moves the bar: its maximum is the
// larger of 10 and that time, and its value is what has elapsed. So 5.0 left gives 5 of 10, and
// 15.0 left gives 0 of 15. The other phases use the page count, held between 0 and the total: 12
// of 9 becomes 9 of 9. A total of 0 gives a maximum of 1, which keeps the percentage from dividing
// by zero.
TEST(ProgressBar, EachPhaseFillsTheBarWithinItsRange) {
  // Every ordered comparison with NaN is false, so limits made of comparisons alone may let it
  // through; the row using it expects a full bar.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ProgressCase cases[] = {
      {"the erase countdown's start", {Phase::Erasing, 0, 2048, 10.0}, {BarState::Normal, 0, 10}, "0%"},
      {"the erase countdown half way", {Phase::Erasing, 0, 2048, 5.0}, {BarState::Normal, 5, 10}, "50%"},
      {"the erase countdown's end", {Phase::Erasing, 0, 2048, 0.0}, {BarState::Normal, 10, 10}, "100%"},
      {"a countdown longer than the erase wait", {Phase::Erasing, 0, 6, 15.0}, {BarState::Normal, 0, 15}, "0%"},
      {"a countdown past its end", {Phase::Erasing, 0, 6, -3.0}, {BarState::Normal, 10, 10}, "100%"},
      {"a countdown with no figure", {Phase::Erasing, 0, 6, nan}, {BarState::Normal, 10, 10}, "100%"},
      {"the first page", {Phase::Flashing, 0, 2048, 60.0}, {BarState::Normal, 0, 2048}, "0%"},
      {"a third of the pages", {Phase::Flashing, 3, 9, 2.0}, {BarState::Normal, 3, 9}, "33%"},
      {"the last page read back", {Phase::Verifying, 6, 6, 0.0}, {BarState::Normal, 6, 6}, "100%"},
      {"a page of a read", {Phase::Reading, 1024, 2048, 20.0}, {BarState::Normal, 1024, 2048}, "50%"},
      {"more pages than the run has", {Phase::Flashing, 12, 9, 0.0}, {BarState::Normal, 9, 9}, "100%"},
      {"a count below zero", {Phase::Verifying, -1, 9, 0.0}, {BarState::Normal, 0, 9}, "0%"},
      {"a phase with no pages", {Phase::Flashing, 0, 0, 0.0}, {BarState::Normal, 0, 1}, "0%"},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.what);
    const BarView bar = dlg::BarForProgress(c.progress);
    // Comparing field by field lets a failure name the state, the value or the maximum.
    EXPECT_EQ(bar.state, c.bar.state);
    EXPECT_EQ(bar.value, c.bar.value);
    EXPECT_EQ(bar.maximum, c.bar.maximum);
    EXPECT_EQ(dlg::BarText(bar), c.text);
  }
}

// `last` is the bar as it stood when the job ended, `bar` what must replace it.
struct EndCase {
  const char* what;
  RunKind kind;
  unsigned result;
  BarView last;
  BarView bar;
  const char* text;
};

// Success fills the bar to the last maximum, while a stop or a failure keeps the value reached. A
// Doctor run leaves the default bar with no text, whatever its result.
TEST(ProgressBar, TheEndStateFollowsTheJobsResult) {
  // Part-way on purpose: 700 can be mistaken neither for an emptied bar nor for a filled one.
  const BarView moving{BarState::Normal, 700, 2048};
  // An end state must also replace Paused, since a job can end with the question still open.
  const BarView asked{BarState::Paused, 700, 2048};
  const EndCase cases[] = {
      {"a job that succeeded", RunKind::Flash, RUN_OK, moving, {BarState::Done, 2048, 2048}, "done"},
      // The loop reports before each page: the last report is one short of the whole.
      {"a job whose last report was its last page", RunKind::Flash, RUN_OK,
       {BarState::Normal, 5, 6}, {BarState::Done, 6, 6}, "done"},
      {"a job stopped while the question was open", RunKind::Flash, RUN_ABORTED, asked,
       {BarState::Stopped, 700, 2048}, "stopped"},
      {"a page refused", RunKind::Flash, RUN_PAGE_REFUSED, moving, {BarState::Failed, 700, 2048}, "failed"},
      {"a page read back wrong", RunKind::Flash, RUN_MISMATCH, moving, {BarState::Failed, 700, 2048}, "failed"},
      {"a port that did not open", RunKind::Flash, RUN_PORT_ERROR, BarView{}, {BarState::Failed, 0, 1}, "failed"},
      {"no image", RunKind::Flash, RUN_NO_IMAGE, BarView{}, {BarState::Failed, 0, 1}, "failed"},
      {"the doctor's checks passing", RunKind::Doctor, RUN_OK, BarView{}, BarView{}, ""},
      {"the doctor's checks failing", RunKind::Doctor, RUN_PORT_ERROR, BarView{}, BarView{}, ""},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    const BarView bar = dlg::BarAtEnd(c.kind, c.result, c.last);
    EXPECT_EQ(bar, c.bar);
    EXPECT_EQ(dlg::BarText(bar), c.text);
  }
}

// A finished or idle bar must not turn into a paused one.
TEST(ProgressBar, OnlyAMovingBarPausesWhileTheQuestionIsOpen) {
  const struct {
    BarState before, after;
  } cases[] = {
      {BarState::Idle, BarState::Idle},       {BarState::Normal, BarState::Paused},
      {BarState::Paused, BarState::Paused},   {BarState::Done, BarState::Done},
      {BarState::Stopped, BarState::Stopped}, {BarState::Failed, BarState::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.before));
    // The same 3 of 9 goes through every state, so a changed value or maximum shows up too.
    const BarView bar = dlg::BarWhileAsking({c.before, 3, 9});
    EXPECT_EQ(bar, (BarView{c.after, 3, 9}));
  }
  // A paused bar keeps its percentage, 3 * 100 / 9 = 33, instead of a word such as "stopped".
  EXPECT_EQ(dlg::BarText({BarState::Paused, 3, 9}), "33%");
}

}  // namespace
