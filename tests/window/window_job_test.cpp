// Whole flashing jobs started from the window as an operator would, against the
// simulated bridge running as its own process on a pseudo-terminal.
#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/constants.h"
#include "engine/doctor.h"
#include "tests/window/window_fixture.h"

using namespace tovrak;

namespace {

using namespace std::chrono_literals;
using tovrak_test::RealFixture;
using tovrak_test::SimProcess;

constexpr char PADDED_IMAGE[] = "cyclone3-b-padded.rpd";  // 2048 pages: a complete run

using tovrak_test::VirtualClock;

class WindowJob : public WindowTest {
 protected:
  // Types the port and the image into the window and clicks BEGIN, as an operator does.
  void StartJob(CTovraktoolDlg& dlg, const std::string& port, const std::string& image) {
    QTest::mouseClick(dlg.m_cboPort->lineEdit(), Qt::LeftButton);
    dlg.m_cboPort->lineEdit()->selectAll();
    QTest::keyClicks(dlg.m_cboPort->lineEdit(), QString::fromStdString(port));
    QTest::mouseClick(dlg.m_editImage, Qt::LeftButton);  // the port box loses the focus
    QTest::keyClicks(dlg.m_editImage, QString::fromStdString(image));
    QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
    EXPECT_EQ(g_strPortName.Get(), port);
  }

  static bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(WindowJob, RealImageReachesTheCompletionTextInRealTime) {
  const auto image = RealFixture(PADDED_IMAGE);
  if (!image) GTEST_SKIP() << PADDED_IMAGE << " is missing from the fixtures folder";
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";

  CTovraktoolDlg& dlg = Open();
  bool saw_countdown = false, saw_progress = false, saw_check = false;
  QObject::connect(dlg.m_richLog, &QPlainTextEdit::textChanged, dlg.m_richLog, [&] {
    const QString text = dlg.m_richLog->toPlainText();
    saw_countdown = saw_countdown || text.startsWith("erasing flash..... wait ");
    saw_progress = saw_progress || text.startsWith("Flashing ");
    saw_check = saw_check || text.startsWith("Verifying ");
  });
  StartJob(dlg, sim->PortPath(), image->string());

  // VERIFY is checked at the start: the check's result, then the power-down request.
  const QString done =
      "100.00% complete\nAll 2048 pages match\nPls power-down the gadget for the next step.";
  EXPECT_TRUE(QTest::qWaitFor([&] { return g_bJobRunning.load() == 0; }, 150000));
  // The last texts reach the view on the window's thread, after the job has ended.
  EXPECT_TRUE(ShowsAtLast(dlg, done)) << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_TRUE(saw_countdown);
  EXPECT_TRUE(saw_progress);
  EXPECT_TRUE(saw_check);
  EXPECT_TRUE(dlg.EndJob(1s));

  EXPECT_EQ(sim->Flash(), tovrak_test::ReadFileBytes(*image));
  const auto transcript = sim->Transcript();
  EXPECT_TRUE(Contains(transcript, "FRAME C7 0 0 0"));
  EXPECT_TRUE(Contains(transcript, "FRAME 99 8 255 0"));
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back(), "AT AT");
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
}

// A page the bridge stores wrongly: the check's lines and the power-down request, then the
// verdict, and as BEGIN stays disabled after the erase, how to go on.
TEST_F(WindowJob, APageReadBackWrongEndsWithTheVerdictAndHowToGoOn) {
  auto sim = SimProcess::Start(m_dir.Path(), {"--corrupt", "0:3"});
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";
  std::vector<std::uint8_t> bytes(6 * 256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::filesystem::path image = m_dir.Path() / "image.rpd";
  tovrak_test::WriteFileBytes(image, tovrak_test::ShapedLikeRawImage(bytes));

  CTovraktoolDlg& dlg = Open();
  StartJob(dlg, sim->PortPath(), image.string());
  EXPECT_TRUE(QTest::qWaitFor([&] { return g_bJobRunning.load() == 0; }, 60000));
  const QString shown =
      "100.00% complete\n6 of 6 pages checked\nmismatch: sector 0, page 3\n1 page differs\n"
      "Pls power-down the gadget for the next step.\n"
      "The flash does NOT hold the image: 1 page differs (sector 0, page 3).\n"
      "Power the kit down and up, then flash it again.\n"
      "BEGIN stays disabled, as the kit was erased. To flash it again:\n"
      "close this window, power the kit down and up, start tovraktool again.\n";
  EXPECT_TRUE(ShowsAtLast(dlg, shown)) << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_TRUE(dlg.EndJob(1s));
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
}

// The progress bar under the log view: the erase countdown, then the pages, move it
// while the job runs; at the end it is full and reads "done" after a job that succeeded,
// and keeps its place and says so after a job that failed or was stopped. The erase wait
// passes on a virtual clock that waits in its sixth step until the window has drawn the
// countdown; the pages are watched where the bridge takes them at the line's real pace.
// A failure shows in the bar's colour too, as does the abort question while it is open.
TEST_F(WindowJob, TheProgressBarMovesDuringTheJobAndShowsHowItEnded) {
  struct Case {
    const char* what;
    std::vector<std::string> sim_args;
    bool port_opens;
    int image_pages;
    bool watch_pages;  // the pages go at the line's pace: the bar is seen between them
    bool stop;         // EXIT and Yes once the bar has moved in the page loop
    const char* text;  // at the end
    bool full;         // at the end
  };
  const Case cases[] = {
      {"a job that succeeds", {"--baud-timing"}, true, 64, true, false, "done", true},
      // The read-back ran to its last page and found page 3 wrong.
      {"a page read back wrong", {"--corrupt", "0:3"}, true, 6, false, false, "failed", true},
      {"a port that does not open", {}, false, 6, false, false, "failed", false},
      {"a job stopped in its page loop", {"--baud-timing"}, true, 256, true, true, "stopped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetJobState();
    std::atomic<bool> erase_drawn{false};
    VirtualClock clock;
    clock.on_sleep = [&erase_drawn](int sleeps) {
      if (sleeps != 6) return;
      const auto bound = std::chrono::steady_clock::now() + 10s;
      while (!erase_drawn.load() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(5ms);
    };
    InstallClock(&clock);
    std::optional<SimProcess> sim;
    std::string port = (m_dir / "ttyGONE").string();
    if (c.port_opens) {
      sim = SimProcess::Start(m_dir.Path(), c.sim_args);
      ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";
      port = sim->PortPath();
    }
    std::vector<std::uint8_t> bytes(std::size_t(c.image_pages) * 256);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::filesystem::path image = m_dir.Path() / "image.rpd";
    tovrak_test::WriteFileBytes(image, tovrak_test::ShapedLikeRawImage(bytes));

    CTovraktoolDlg& dlg = Open();
    QProgressBar& bar = *dlg.m_barProgress;
    bool pages_moved = false, stopping = false;
    QObject::connect(&bar, &QProgressBar::valueChanged, &bar, [&](int value) {
      if (bar.maximum() == ERASE_WAIT_SECONDS && value > 0) erase_drawn.store(true);
      if (bar.maximum() != c.image_pages || value <= 0 || value >= c.image_pages) return;
      pages_moved = true;
      EXPECT_EQ(bar.text(), QString::number(value * 100 / c.image_pages) + "%");
      if (!c.stop || stopping) return;
      stopping = true;
      QTimer::singleShot(0, &dlg, [&] { QTest::mouseClick(dlg.m_btnExit, Qt::LeftButton); });
    });
    // The question, while it is open: the bar in another colour; then Yes.
    bool asked = false;
    QColor highlight_asked;
    QTimer question_watch;
    QObject::connect(&question_watch, &QTimer::timeout, &question_watch, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || asked) return;
      asked = true;
      highlight_asked = bar.palette().color(QPalette::Highlight);
      box->button(QMessageBox::Yes)->click();
    });
    question_watch.start(20);
    const QColor highlight = QApplication::palette(&bar).color(QPalette::Highlight);
    StartJob(dlg, port, image.string());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar.text() == c.text; }, 60000))
        << bar.text().toStdString() << "\n" << dlg.m_richLog->toPlainText().toStdString();
    EXPECT_TRUE(dlg.EndJob(1s));
    EXPECT_EQ(erase_drawn.load(), c.port_opens);
    if (c.watch_pages) {
      EXPECT_TRUE(pages_moved);
    }
    EXPECT_EQ(bar.value() == bar.maximum(), c.full) << bar.value() << " of " << bar.maximum();
    EXPECT_EQ(bar.palette().color(QPalette::Highlight) == highlight, c.text == std::string("done"));
    EXPECT_EQ(asked, c.stop);
    if (c.stop) {
      EXPECT_NE(highlight_asked, highlight);
    }
    m_dlg.reset();
    InstallClock(nullptr);
  }
}

// BEGIN after a job that failed before the erase empties the bar at once: what it shows
// belongs to the job now starting.
TEST_F(WindowJob, BeginEmptiesTheBarOfTheJobBefore) {
  std::vector<std::uint8_t> bytes(6 * 256, 0x5a);
  const std::filesystem::path image = m_dir.Path() / "image.rpd";
  tovrak_test::WriteFileBytes(image, tovrak_test::ShapedLikeRawImage(bytes));
  CTovraktoolDlg& dlg = Open();
  QProgressBar& bar = *dlg.m_barProgress;
  StartJob(dlg, (m_dir / "ttyGONE").string(), image.string());
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar.text() == "failed"; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_btnBegin->isEnabled(); }, 10000));
  dlg.OnBegin();  // the job's end can only be drawn once the window's events are served
  EXPECT_EQ(bar.text(), "");
  EXPECT_EQ(bar.value(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar.text() == "failed"; }, 10000));
  EXPECT_TRUE(dlg.EndJob(1s));
}

TEST_F(WindowJob, ClosingTheWindowDuringThePageLoopSendsTheClosingFrame) {
  const auto image = RealFixture(PADDED_IMAGE);
  if (!image) GTEST_SKIP() << PADDED_IMAGE << " is missing from the fixtures folder";
  VirtualClock clock;
  InstallClock(&clock);
  // Real line timing: a whole image would take most of a minute.
  auto sim = SimProcess::Start(m_dir.Path(), {"--baud-timing"});
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";

  CTovraktoolDlg& dlg = Open();
  StartJob(dlg, sim->PortPath(), image->string());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return dlg.m_richLog->toPlainText().startsWith("Flashing "); }, 30000));
  QTest::qWait(300);

  // The desktop ending the program closes at once, without a question (a key or the
  // close box would ask it).
  dlg.windowHandle()->close();
  ASSERT_FALSE(dlg.isVisible());
  const QString last_shown = dlg.m_richLog->toPlainText();
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(dlg.EndJob());
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
  EXPECT_EQ(g_bJobRunning.load(), 0);
  EXPECT_EQ(g_bAbortRequested.load(), 0);  // cleared by the closing sequence
  EXPECT_EQ(dlg.m_richLog->toPlainText(), last_shown);

  const auto transcript = sim->Transcript();
  const auto leave = std::find_if(transcript.begin(), transcript.end(), [](const std::string& line) {
    return line.starts_with("FRAME 99 ");
  });
  ASSERT_NE(leave, transcript.end()) << "no closing frame";
  EXPECT_NE(*leave, "FRAME 99 8 255 0");  // stopped inside the image, not at its end
  ASSERT_NE(leave + 1, transcript.end());
  EXPECT_EQ(*(leave + 1), "AT AT");
}

// ---- Checking the connection ------------------------------------------------------------

namespace dlg = tovrak::dialog;

class WindowCheck : public WindowJob {
 protected:
  // Types `port` into the port box and leaves the focus there: the item takes the box's
  // text as it stands.
  static void TypePort(CTovraktoolDlg& dlg, const std::string& port) {
    QTest::mouseClick(dlg.m_cboPort->lineEdit(), Qt::LeftButton);
    dlg.m_cboPort->lineEdit()->selectAll();
    QTest::keyClicks(dlg.m_cboPort->lineEdit(), QString::fromStdString(port));
  }

  static QAction* Item(QMenu& menu, const char* text) {
    for (QAction* action : menu.actions())
      if (action->text() == QString::fromLatin1(text)) return action;
    return nullptr;
  }

  // Whether both items of a fresh log menu are enabled.
  static bool ItemsEnabled(CTovraktoolDlg& dlg) {
    std::unique_ptr<QMenu> menu = dlg.CreateLogMenu();
    QAction* check = Item(*menu, dlg::TXT_CHECK_CONNECTION_ITEM);
    QAction* page = Item(*menu, dlg::TXT_CHECK_CONNECTION_PAGE_ITEM);
    EXPECT_TRUE(check && page);
    return check && page && check->isEnabled() && page->isEnabled();
  }

  static bool FlashModeEntered(const std::vector<std::string>& transcript) {
    return std::any_of(transcript.begin(), transcript.end(),
                       [](const std::string& line) { return line.starts_with("AT AT+FLASH"); });
  }

  static QStringList Lines(const CTovraktoolDlg& dlg) {
    return dlg.m_richLog->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
};

// The item runs the doctor's checks on the port box's port as a job: BEGIN and both
// items are disabled meanwhile, each check is a line of the log view and the verdict the
// last, and flash mode is entered only for the page read.
TEST_F(WindowCheck, TheChecksOnThePortBoxsPortFillTheLogAndTheControlsComeBack) {
  for (const bool read_page : {false, true}) {
    SCOPED_TRACE(read_page ? "with the page read" : "without the page read");
    ResetJobState();
    auto sim = SimProcess::Start(m_dir.Path());
    ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";
    CTovraktoolDlg& dlg = Open();
    // The desktop's facts from an empty tree: nothing of this machine's programs.
    dlg.request.desktop_root = (m_dir / "desktop").string();
    TypePort(dlg, sim->PortPath());
    ASSERT_TRUE(ItemsEnabled(dlg));
    std::unique_ptr<QMenu> menu = dlg.CreateLogMenu();
    Item(*menu, read_page ? dlg::TXT_CHECK_CONNECTION_PAGE_ITEM : dlg::TXT_CHECK_CONNECTION_ITEM)
        ->trigger();
    EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
    EXPECT_FALSE(dlg.m_btnBrowse->isEnabled());
    EXPECT_FALSE(ItemsEnabled(dlg));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_btnBegin->isEnabled(); }, 30000))
        << dlg.m_richLog->toPlainText().toStdString();
    EXPECT_TRUE(dlg.m_btnBrowse->isEnabled());
    EXPECT_TRUE(dlg.m_chkVerify->isEnabled());
    EXPECT_TRUE(ItemsEnabled(dlg));
    EXPECT_EQ(g_strPortName.Get(), sim->PortPath());
    EXPECT_EQ(g_bJobRunning.load(), 0);

    const QStringList lines = Lines(dlg);
    ASSERT_GE(lines.size(), 2);
    const QString port = QString::fromStdString(sim->PortPath());
    EXPECT_EQ(lines.last(), "Verdict: every check passed: the bridge answers on " + port);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
      const QString word = lines[i].left(4);
      EXPECT_TRUE(word == "ok  " || word == "info" || word == "n/a " || word == "skip")
          << lines[i].toStdString();
    }
    const QString page_read = (read_page ? "ok   page read on " : "skip page read on ") + port;
    for (const QString& start : {"ok   bridge on " + port, page_read}) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const QString& line) { return line.startsWith(start); }))
          << start.toStdString() << " in:\n" << dlg.m_richLog->toPlainText().toStdString();
    }
    EXPECT_EQ(FlashModeEntered(sim->Transcript()), read_page);
    menu.reset();
    ASSERT_TRUE(dlg.EndJob());
    m_dlg.reset();
  }
}

// A failed check is the doctor's own verdict: no reason line or hint follows it.
TEST_F(WindowCheck, AFailedCheckEndsWithItsVerdict) {
  const std::string missing = (m_dir / "ttyGONE").string();
  CTovraktoolDlg& dlg = Open();
  dlg.request.desktop_root = (m_dir / "desktop").string();
  TypePort(dlg, missing);
  dlg.OnCheckConnection(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_btnBegin->isEnabled(); }, 30000));
  const QStringList lines = Lines(dlg);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.last().startsWith("Verdict: the chain breaks on this computer (port on "))
      << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_FALSE(dlg.m_richLog->toPlainText().contains(dlg::TXT_CHECK_CONNECTION_HINT));
}

// EXIT during the checks asks as during any job; Yes stops them and the window closes.
TEST_F(WindowCheck, ExitStopsTheChecksAsAJob) {
  auto sim = SimProcess::Start(m_dir.Path(), {"--silent"});
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";
  CTovraktoolDlg& dlg = Open();
  dlg.request.desktop_root = (m_dir / "desktop").string();
  TypePort(dlg, sim->PortPath());
  dlg.OnCheckConnection(false);
  ASSERT_FALSE(dlg.m_btnBegin->isEnabled());
  bool asked = false;
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, &asked] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    asked = true;
    box->button(QMessageBox::Yes)->click();
    timer->deleteLater();
  });
  timer->start(20);
  QTest::mouseClick(dlg.m_btnExit, Qt::LeftButton);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, 5000));
  EXPECT_TRUE(dlg.EndJob());
  EXPECT_EQ(g_bJobRunning.load(), 0);
  EXPECT_EQ(g_bAbortRequested.load(), 0);
  EXPECT_FALSE(FlashModeEntered(sim->Transcript()));
}

}  // namespace
