// The operator window under faults, with real widgets (offscreen) and the real job
// against the simulated bridge as its own process: a bridge that hangs up mid-run,
// and the window closed during the countdown, the page loop and the closing sequence.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/clock.h"
#include "engine/constants.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "tests/hardening/hardening_support.h"
#include "tests/support/support.h"
#include "tests/support/virtual_clock.h"
#include "tests/window/window_fixture.h"
#include "window/qt/tovraktoolDlg.h"
#include "window/rules/dialog_rules.h"

using namespace tovrak;

namespace {

using namespace std::chrono_literals;
using tovrak_test::SimProcess;

using tovrak_test::VirtualClock;

// The window fixture of the window tests: scratch current directory, one window.
class WindowFaults : public WindowTest {
 protected:
  // Types the port and the image path and clicks BEGIN, as an operator does.
  void Begin(const std::string& port, int pages) {
    const auto image = m_dir / "image.rpd";
    tovrak_test::WriteFileBytes(image, hardening::DataImage(pages));
    CTovraktoolDlg& dlg = *m_dlg;
    QTest::mouseClick(dlg.m_cboPort->lineEdit(), Qt::LeftButton);
    dlg.m_cboPort->lineEdit()->selectAll();
    QTest::keyClicks(dlg.m_cboPort->lineEdit(), QString::fromStdString(port));
    QTest::mouseClick(dlg.m_editImage, Qt::LeftButton);
    QTest::keyClicks(dlg.m_editImage, QString::fromStdString(image.string()));
    QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  }

  tovrak_test::TempDir m_simDir;
};

// The closing frame and the last AT were the last things the bridge heard.
void ExpectLeftFlashMode(const SimProcess& sim) {
  EXPECT_TRUE(tovrak_test::WaitUntil(
      [&] {
        const auto lines = sim.Transcript();
        return lines.size() >= 2 && lines.back() == "AT AT" &&
               lines[lines.size() - 2].starts_with("FRAME 99 ");
      },
      3s))
      << "no closing frame and AT at the end of the transcript";
}

TEST_F(WindowFaults, BridgeHangingUpMidRunEndsWithTheRefusalAndLeavesTheWindowUsable) {
  VirtualClock clock;
  InstallClock(&clock);
  // Hangs up on the sixth page: the 9 page reads that check the erase come first.
  auto sim = SimProcess::Start(m_simDir.Path(), {"--hangup-after", "14"});
  ASSERT_TRUE(sim);
  CTovraktoolDlg& dlg = Open();
  Begin(sim->PortPath(), 10);

  ASSERT_TRUE(QTest::qWaitFor([] { return g_bJobRunning.load() == 0; }, 30000));
  // The worker's own lines stand in the log view once it ended.
  EXPECT_TRUE(dlg.EndJob(1s));
  // The reason below the refusal: the port went away; no hint at strict timing follows,
  // as it does after a page the bridge refused at the default pace: no pace helps that.
  // The kit was erased: how to go on with BEGIN disabled comes last.
  const std::string expected = hardening::ProgressText(4, 10, true) + hardening::RefusalText(0, 5) +
                               FormatText(FMT_PORT_GONE, sim->PortPath().c_str()) +
                               tovrak::dialog::TXT_GO_ON_AFTER_ERASE;
  (void)QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText().toStdString() == expected; }, 500);
  EXPECT_EQ(dlg.m_richLog->toPlainText().toStdString(), expected);
  EXPECT_TRUE(sim->Transcript().back() == "HANGUP");

  // Usable: the port box still takes a name and stores it, BEGIN stays disabled, and
  // EXIT closes at once since no job runs.
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
  EXPECT_FALSE(dlg.m_btnBrowse->isEnabled());
  QTest::mouseClick(dlg.m_cboPort->lineEdit(), Qt::LeftButton);
  dlg.m_cboPort->lineEdit()->selectAll();
  QTest::keyClicks(dlg.m_cboPort->lineEdit(), "COM7");
  QTest::mouseClick(dlg.m_editImage, Qt::LeftButton);
  EXPECT_EQ(g_strPortName.Get(), "COM7");
  QTest::mouseClick(dlg.m_btnExit, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, 2000));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // no question was asked
}

enum class Phase { Countdown, PageLoop, ClosingSequence };
enum class CloseBy { Escape, ExitYes };

struct CloseCase {
  Phase phase;
  CloseBy by;
};

class ClosingDuringAJob : public WindowFaults, public ::testing::WithParamInterface<CloseCase> {};

// Answers the abort question with Yes as soon as it shows.
void AnswerYesWhenAsked() {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    box->button(QMessageBox::Yes)->click();
    timer->deleteLater();
  });
  timer->start(10);
}

TEST_P(ClosingDuringAJob, NeverDeadlocksAndTheJobEndsWithinTheBound) {
  const CloseCase c = GetParam();
  VirtualClock clock;
  // The countdown runs on the real clock: that is the phase the window is closed in.
  if (c.phase != Phase::Countdown) InstallClock(&clock);
  const int pages = c.phase == Phase::PageLoop ? 400 : 10;
  std::vector<std::string> sim_args;
  if (c.phase == Phase::PageLoop) sim_args = {"--baud-timing"};
  auto sim = SimProcess::Start(m_simDir.Path(), sim_args);
  ASSERT_TRUE(sim);
  CTovraktoolDlg& dlg = Open();

  // The close is asked for from the log view's own change, when the phase shows.
  bool asked = false;
  bool running_at_close = false;
  auto in_phase = [&](const QString& text) {
    switch (c.phase) {
      case Phase::Countdown:
        return text.startsWith("erasing flash..... wait 9sec");
      case Phase::PageLoop:
        return text.startsWith("Flashing ") && text.contains("10.");
      case Phase::ClosingSequence:
        return text.startsWith("100.00% complete");
    }
    return false;
  };
  QObject::connect(dlg.m_richLog, &QPlainTextEdit::textChanged, dlg.m_richLog, [&] {
    if (asked || !in_phase(dlg.m_richLog->toPlainText())) return;
    asked = true;
    running_at_close = g_bJobRunning.load() != 0;
    QTimer::singleShot(0, &dlg, [&] {
      // Esc asks the abort question as EXIT does while the job runs.
      AnswerYesWhenAsked();
      if (c.by == CloseBy::Escape)
        QTest::keyClick(&dlg, Qt::Key_Escape);
      else
        QTest::mouseClick(dlg.m_btnExit, Qt::LeftButton);
    });
  });
  Begin(sim->PortPath(), pages);

  ASSERT_TRUE(QTest::qWaitFor([&] { return asked && !dlg.isVisible(); }, 60000))
      << "the phase never showed or the window did not close";
  EXPECT_TRUE(running_at_close);
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(dlg.EndJob()) << "the job did not end within the bound";
  EXPECT_LT(std::chrono::steady_clock::now() - closed, JOB_END_BOUND);
  EXPECT_EQ(g_bJobRunning.load(), 0);
  ExpectLeftFlashMode(*sim);

  // The end of the program: the window goes without waiting any further.
  const auto destroying = std::chrono::steady_clock::now();
  m_dlg.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - destroying, 1s);
}

std::string CaseName(const CloseCase& c) {
  const char* const phases[] = {"Countdown", "PageLoop", "ClosingSequence"};
  return std::string(phases[int(c.phase)]) + (c.by == CloseBy::Escape ? "ByEscape" : "ByExitYes");
}

void PrintTo(const CloseCase& c, std::ostream* os) { *os << CaseName(c); }

INSTANTIATE_TEST_SUITE_P(
    Phases, ClosingDuringAJob,
    ::testing::Values(CloseCase{Phase::Countdown, CloseBy::Escape},
                      CloseCase{Phase::Countdown, CloseBy::ExitYes},
                      CloseCase{Phase::PageLoop, CloseBy::Escape},
                      CloseCase{Phase::PageLoop, CloseBy::ExitYes},
                      CloseCase{Phase::ClosingSequence, CloseBy::Escape},
                      CloseCase{Phase::ClosingSequence, CloseBy::ExitYes}),
    [](const auto& info) { return CaseName(info.param); });

}  // namespace
