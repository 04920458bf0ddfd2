// The operator window with real widgets: template, port box, buttons, keys, log view.
// The job here is a stand-in procedure that does what a job does to the job state,
// except where the real one needs no bridge (no image chosen).
#include <QComboBox>
#include <QFileDialog>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/constants.h"
#include "engine/platform/devices.h"
#include "tests/window/window_fixture.h"
#include "tovraktoolSettings.h"

using namespace tovrak;

namespace {

using namespace std::chrono_literals;
using tovrak_test::ReadFileBytes;

// ---- Stand-in jobs ------------------------------------------------------------------

std::atomic<int> g_jobStarts{0};
std::string g_portAtStart;
std::string g_settingsAtStart;
std::atomic<bool> g_abortSeen{false};

// Records what the job would find at its start, then ends at once.
unsigned RecordingJob(void* front_end) {
  BindFrontEnd(front_end);
  ++g_jobStarts;
  g_portAtStart = g_strPortName.Get();
  const auto bytes = ReadFileBytes(SETTINGS_PATH);
  g_settingsAtStart.assign(bytes.begin(), bytes.end());
  LogAppend("recorded\n");
  g_bJobRunning.store(0);
  return 0;
}

// Runs until asked to stop (bounded, so that a failing test cannot hang), then runs a
// closing sequence of its own: a log line and both flags cleared.
unsigned WaitingJob(void* front_end) {
  BindFrontEnd(front_end);
  ++g_jobStarts;
  LogReplace("working");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (g_bAbortRequested.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  g_abortSeen = g_bAbortRequested.load() != 0;
  LogAppend("\nstopped");
  g_bJobRunning.store(0);
  g_bAbortRequested.store(0);
  return 0;
}

// Ignores the abort flag for far longer than the end of the program waits.
unsigned StuckJob(void* front_end) {
  BindFrontEnd(front_end);
  LogReplace("stuck");
  std::this_thread::sleep_for(15s);
  LogAppend("after the window was destroyed");
  g_bJobRunning.store(0);
  return 0;
}

// ---- Answering the message box --------------------------------------------------------

struct BoxSeen {
  bool seen = false;
  QString title;
  QString text;
  bool has_icon = true;
};

// Answers the next modal message box with `answer`, recording what it showed.
void AnswerNextBox(QMessageBox::StandardButton answer, BoxSeen* seen) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen->seen = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->has_icon = box->icon() != QMessageBox::NoIcon;
    box->button(answer)->click();
    timer->deleteLater();
  });
  timer->start(20);
}

class Window : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    g_jobStarts = 0;
    g_abortSeen = false;
  }
  void TearDown() override {
    // A box left unanswered would be a fault of the test; drop its timer.
    for (QTimer* timer : qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
      delete timer;
    WindowTest::TearDown();
  }

  bool WaitForJobEnd() {
    return QTest::qWaitFor([] { return g_jobStarts > 0 && g_bJobRunning.load() == 0; }, 10000);
  }
};

// ---- Template --------------------------------------------------------------------------

TEST_F(Window, FollowsTheTemplate) {
  CTovraktoolDlg& dlg = Open();
  EXPECT_EQ(dlg.windowTitle(), "tovraktool");
  const QSize size = dlg.DialogUnitsToPixels(0, 0, 394, 196).size();
  EXPECT_EQ(dlg.size(), size);
  EXPECT_EQ(dlg.minimumSize(), size);
  EXPECT_EQ(dlg.maximumSize(), size);
  EXPECT_FALSE(dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(dlg.font().pointSize(), 8);

  EXPECT_EQ(dlg.m_editImage->geometry(), dlg.DialogUnitsToPixels(53, 22, 284, 14));
  EXPECT_EQ(dlg.m_btnBrowse->geometry(), dlg.DialogUnitsToPixels(338, 22, 50, 14));
  EXPECT_EQ(dlg.m_richLog->geometry(), dlg.DialogUnitsToPixels(7, 40, 324, 149));
  EXPECT_EQ(dlg.m_btnBegin->geometry(), dlg.DialogUnitsToPixels(338, 44, 50, 14));
  EXPECT_EQ(dlg.m_btnExit->geometry(), dlg.DialogUnitsToPixels(338, 175, 50, 14));
  EXPECT_EQ(dlg.m_cboPort->pos(), dlg.DialogUnitsToPixels(53, 7, 48, 14).topLeft());
  EXPECT_EQ(dlg.m_cboPort->width(), dlg.DialogUnitsToPixels(53, 7, 48, 14).width());

  QStringList labels;
  for (QLabel* label : dlg.findChildren<QLabel*>()) labels << label->text();
  EXPECT_TRUE(labels.contains("Firmware file :"));
  EXPECT_TRUE(labels.contains("PORT"));
  EXPECT_EQ(dlg.m_btnBrowse->text(), "BROWSE");
  EXPECT_EQ(dlg.m_btnBegin->text(), "BEGIN");
  EXPECT_EQ(dlg.m_btnExit->text(), "EXIT");
  for (QPushButton* button : dlg.findChildren<QPushButton*>())
    EXPECT_FALSE(button->isDefault() || button->autoDefault()) << button->text().toStdString();

  EXPECT_TRUE(dlg.m_richLog->isReadOnly());
  EXPECT_EQ(dlg.m_richLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_TRUE(QFontInfo(dlg.m_richLog->font()).fixedPitch());
  EXPECT_TRUE(dlg.m_cboPort->isEditable());
  EXPECT_EQ(dlg.m_editImage->text(), "");
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "");

  // Tab goes through the controls in template order and comes round again.
  dlg.m_editImage->setFocus();
  const std::vector<QWidget*> order = {dlg.m_btnBrowse, dlg.m_richLog, dlg.m_btnBegin,
                                       dlg.m_cboPort, dlg.m_btnExit, dlg.m_editImage};
  for (QWidget* expected : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected) << expected->metaObject()->className();
  }
}

// ---- Port box ---------------------------------------------------------------------------

struct StartCase {
  const char* what;
  const char* settings;  // nullptr: no settings file
  const char* shown;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }

class PortBoxAtStart : public Window, public ::testing::WithParamInterface<StartCase> {};

TEST_P(PortBoxAtStart, ListsComPortsThenUsbDevicesAndShowsTheRememberedName) {
  if (GetParam().settings) std::ofstream(SETTINGS_PATH, std::ios::binary) << GetParam().settings;
  CTovraktoolDlg& dlg = Open();
  const std::vector<std::string> devices = platform::UsbBridgePortNames();
  ASSERT_EQ(dlg.m_cboPort->count(), 19 + int(devices.size()));
  for (int n = 1; n <= 19; ++n)
    EXPECT_EQ(dlg.m_cboPort->itemText(n - 1), QString("COM%1").arg(n));
  for (std::size_t i = 0; i < devices.size(); ++i)
    EXPECT_EQ(dlg.m_cboPort->itemText(19 + int(i)).toStdString(), devices[i]);
  EXPECT_EQ(dlg.m_cboPort->currentIndex(), -1);
  EXPECT_EQ(dlg.m_cboPort->currentText(), GetParam().shown);
  EXPECT_EQ(g_strPortName.Get(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortBoxAtStart,
                         ::testing::Values(StartCase{"Remembered", "COM12\r\n", "COM12"},
                                           StartCase{"DevicePath", "/dev/ttyUSB3\r\n", "/dev/ttyUSB3"},
                                           StartCase{"NoFile", nullptr, "COM?"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Window, PickingAPortThenClickingBeginStoresItBeforeTheJobStarts) {
  CTovraktoolDlg& dlg = Open();
  dlg.SetJobProcedure(&RecordingJob);
  dlg.m_editImage->setText("chosen.rpd");
  dlg.m_cboPort->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_cboPort->hasFocus(); }));
  dlg.m_cboPort->setCurrentIndex(11);  // COM12
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  ASSERT_TRUE(WaitForJobEnd());
  EXPECT_EQ(g_portAtStart, "COM12");
  EXPECT_EQ(g_settingsAtStart, "COM12\r\n");
  EXPECT_EQ(g_strImagePath.Get(), "chosen.rpd");
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == "begin...\nrecorded\n"; }));

  // One job per start of the program: BEGIN stays disabled after the job ended.
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
  EXPECT_FALSE(dlg.m_btnBrowse->isEnabled());
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  QTest::qWait(50);
  EXPECT_EQ(g_jobStarts, 1);
  // The port box and the image box stay usable.
  EXPECT_TRUE(dlg.m_cboPort->isEnabled());
  EXPECT_TRUE(dlg.m_editImage->isEnabled());
  EXPECT_TRUE(dlg.m_btnExit->isEnabled());
}

TEST_F(Window, TypedNameIsStoredWholeWhenThePortBoxLosesTheFocus) {
  CTovraktoolDlg& dlg = Open();
  dlg.m_cboPort->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_cboPort->hasFocus(); }));
  dlg.m_cboPort->lineEdit()->selectAll();
  QTest::keyClicks(dlg.m_cboPort->lineEdit(), "/tmp/MyBridge");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(g_strPortName.Get(), "/tmp/MyBridge");
  const auto bytes = ReadFileBytes(SETTINGS_PATH);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "/tmp/MyBridge\r\n");
  EXPECT_EQ(dlg.m_cboPort->count(), 19 + int(platform::UsbBridgePortNames().size()));  // nothing added
}

// ---- BEGIN and BROWSE --------------------------------------------------------------------

TEST_F(Window, BeginWithAnEmptyImageBoxAsksForAFirmwareFile) {
  CTovraktoolDlg& dlg = Open();  // the real job: it stops before it opens anything
  dlg.m_richLog->setPlainText("earlier text");
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  const QString expected = QString(TXT_BEGIN) + TXT_SELECT_IMAGE + TXT_HELP_IMAGE;
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == expected; }, 5000))
      << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([] { return g_bJobRunning.load() == 0; }));
  EXPECT_EQ(g_strImagePath.Get(), "empty");
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
}

TEST_F(Window, BrowseOpensInTheProgramFolderAndCancelGivesFileError) {
  CTovraktoolDlg& dlg = Open();
  dlg.m_editImage->setText("earlier.rpd");
  QString title, folder, name_field;
  QStringList filters;
  SetFileDialogRunner([&](QFileDialog& dialog) {
    title = dialog.windowTitle();
    folder = dialog.directory().absolutePath();
    filters = dialog.nameFilters();
    if (auto* edit = dialog.findChild<QLineEdit*>("fileNameEdit")) name_field = edit->text();
    return int(QDialog::Rejected);
  });
  QTest::mouseClick(dlg.m_btnBrowse, Qt::LeftButton);
  EXPECT_EQ(dlg.m_editImage->text(), "file error");
  EXPECT_EQ(title, "Navigate to the desired folder then select a file");
  EXPECT_EQ(folder, QDir(QCoreApplication::applicationDirPath()).absolutePath());
  EXPECT_EQ(filters, QStringList({"RawProgramData (*.rpd)", "All files (*)"}));
  EXPECT_EQ(name_field, "*.rpd");

  // A confirmed choice lands in the image box as a full path, existing or not.
  const QString chosen = QString::fromStdString((m_dir / "new image.rpd").string());
  SetFileDialogRunner([&](QFileDialog& dialog) {
    dialog.selectFile(chosen);
    return int(QDialog::Accepted);
  });
  QTest::mouseClick(dlg.m_btnBrowse, Qt::LeftButton);
  EXPECT_EQ(dlg.m_editImage->text(), chosen);
}

// ---- EXIT, Esc, Enter --------------------------------------------------------------------

TEST_F(Window, ExitBeforeAndAfterAJobClosesWithoutAQuestion) {
  for (bool after_job : {false, true}) {
    SCOPED_TRACE(after_job ? "after a job" : "before a job");
    CTovraktoolDlg& dlg = Open();
    if (after_job) {
      dlg.SetJobProcedure(&RecordingJob);
      QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
      ASSERT_TRUE(WaitForJobEnd());
    }
    BoxSeen box;
    AnswerNextBox(QMessageBox::No, &box);
    QTest::mouseClick(dlg.m_btnExit, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, 2000));
    EXPECT_FALSE(box.seen);
    EXPECT_EQ(g_bAbortRequested.load(), 0);
    for (QTimer* timer : qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) delete timer;
    EXPECT_TRUE(dlg.EndJob());
    m_dlg.reset();
  }
}

TEST_F(Window, ExitDuringAJobAsksAndOnlyYesAbortsAndCloses) {
  CTovraktoolDlg& dlg = Open();
  dlg.SetJobProcedure(&WaitingJob);
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == "working"; }));

  BoxSeen no;
  AnswerNextBox(QMessageBox::No, &no);
  QTest::mouseClick(dlg.m_btnExit, Qt::LeftButton);
  ASSERT_TRUE(no.seen);
  EXPECT_EQ(no.title, "Alert");
  EXPECT_EQ(no.text, "FLASH in progress\nAbort?");
  EXPECT_FALSE(no.has_icon);
  QTest::qWait(100);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(g_bAbortRequested.load(), 0);
  EXPECT_EQ(g_bJobRunning.load(), 1);

  BoxSeen yes;
  AnswerNextBox(QMessageBox::Yes, &yes);
  const auto clicked = std::chrono::steady_clock::now();
  QTest::mouseClick(dlg.m_btnExit, Qt::LeftButton);
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 500ms);  // the grace period
  ASSERT_TRUE(yes.seen);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, 2000));
  EXPECT_TRUE(dlg.EndJob());
  EXPECT_TRUE(g_abortSeen);
}

TEST_F(Window, EscDuringAJobClosesAtOnceThenTheEndAsksTheJobToStop) {
  CTovraktoolDlg& dlg = Open();
  dlg.SetJobProcedure(&WaitingJob);
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == "working"; }));
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(g_bAbortRequested.load(), 0);  // no question and no abort at the close itself
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(dlg.EndJob());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_TRUE(g_abortSeen);
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "working");  // the job's last line went nowhere
}

TEST_F(Window, AJobThatDoesNotStopEndsTheProcessWithinTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        CTovraktoolDlg& dlg = Open();
        dlg.SetJobProcedure(&StuckJob);
        QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
        (void)QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == "stuck"; });
        dlg.reject();
        m_dlg.reset();  // waits for the job, then ends the process without destroying it
        std::fprintf(stderr, "still running\n");
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Window, EnterClicksTheFocusedButtonElseClosesTheWindow) {
  CTovraktoolDlg& dlg = Open();
  int browsed = 0;
  SetFileDialogRunner([&](QFileDialog&) {
    ++browsed;
    return int(QDialog::Rejected);
  });
  dlg.m_btnBrowse->setFocus();
  QTest::keyClick(dlg.m_btnBrowse, Qt::Key_Return);
  EXPECT_EQ(browsed, 1);
  EXPECT_TRUE(dlg.isVisible());

  dlg.m_editImage->setFocus();
  QTest::keyClick(dlg.m_editImage, Qt::Key_Return);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(Window, F1OpensTheGuideOnlyWhenItLiesInTheProgramFolder) {
  CTovraktoolDlg& dlg = Open();
  std::vector<QUrl> opened;
  SetUrlOpener([&](const QUrl& url) { opened.push_back(url); });
  QTest::keyClick(&dlg, Qt::Key_F1);
  EXPECT_TRUE(opened.empty());

  const QString guide = QCoreApplication::applicationDirPath() + "/ConstructionGuide.pdf";
  ASSERT_TRUE(QFile(guide).open(QIODevice::WriteOnly));
  QTest::keyClick(&dlg, Qt::Key_F1, Qt::ShiftModifier);
  QTest::keyClick(&dlg, Qt::Key_F1);
  QFile::remove(guide);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QDir::cleanPath(guide)));
}

// ---- Log view -------------------------------------------------------------------------------

// Runs `calls` on a worker thread as a job would, serving the window meanwhile.
template <typename Calls>
void OnWorker(Calls calls) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    calls();
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 5000));
  worker.join();
}

TEST_F(Window, LogCallsFromTheWorkerStandInTheViewBeforeTheyReturn) {
  CTovraktoolDlg& dlg = Open();
  BindFrontEnd(static_cast<FrontEnd*>(&dlg));
  QString seen_after_replace;
  OnWorker([&] {
    LogReplace("first <b>bold</b> &amp;\n");
    // The worker may not touch the widget; what the window shows is read over there.
    LogAppend("second\n");
  });
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "first <b>bold</b> &amp;\nsecond\n");
  EXPECT_EQ(dlg.m_richLog->textCursor().position(),
            dlg.m_richLog->document()->characterCount() - 1);  // caret at the end

  OnWorker([&] { LogReplace("only this"); });
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "only this");
}

TEST_F(Window, ClosingReleasesALogCallInProgressAndLaterCallsDoNothing) {
  CTovraktoolDlg& dlg = Open();
  BindFrontEnd(static_cast<FrontEnd*>(&dlg));
  std::atomic<bool> returned{false};
  // The window's thread serves nothing while the worker waits in its call.
  std::thread worker([&] {
    LogAppend("never shown");
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  dlg.reject();
  worker.join();  // returns: the close released it
  QCoreApplication::processEvents();
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "");

  const auto start = std::chrono::steady_clock::now();
  std::thread late([] { LogReplace("late"); });
  late.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  QCoreApplication::processEvents();
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "");

  // Destroying the window with a call still queued for it touches nothing destroyed.
  m_dlg.reset();
  QCoreApplication::processEvents();
}

}  // namespace
