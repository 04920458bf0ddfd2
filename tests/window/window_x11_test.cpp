// The window under a real X server (Xvfb), driven by real key and mouse events from
// xdotool, as an operator drives it: a whole job against the simulated bridge at line
// speed with VERIFY checked, with Return pressed during the page loop and Esc during
// the check, the abort question answered No each time: the job must run on to "All N
// pages match" and the power-down request, and leave the image in the flash. And a
// first BEGIN on a wrong port, the port corrected, and BEGIN again to the end.
//
// The program starts its own Xvfb on a free display. Without Xvfb or xdotool the test
// is skipped, saying so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/window/window_fixture.h"

namespace {

constexpr char PADDED_IMAGE[] = "cyclone3-b-padded.rpd";  // 2048 pages: a complete run
// What the window shows at the end of that run with VERIFY checked.
const QString DONE_TEXT =
    "100.00% complete\nAll 2048 pages match\nPls power-down the gadget for the next step.";
constexpr int XDOTOOL_LIMIT_MS = 20000;

std::string g_skipReason;  // set by main() when no X server can be had

// Xvfb on the first free display, which it reports through -displayfd.
class XServer {
 public:
  bool Start() {
    int report[2];
    if (pipe(report) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
      // The server goes with this program, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(report[0]);
      const std::string fd = std::to_string(report[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(report[1]);
    if (m_pid < 0) {
      close(report[0]);
      return false;
    }
    char buffer[32] = {};
    std::size_t got = 0;
    while (got < sizeof buffer - 1) {
      const ssize_t n = read(report[0], buffer + got, sizeof buffer - 1 - got);
      if (n <= 0) break;
      got += std::size_t(n);
      if (buffer[got - 1] == '\n') break;
    }
    close(report[0]);
    const int display = std::atoi(buffer);
    if (got == 0) return false;
    m_display = ":" + std::to_string(display);
    return true;
  }
  ~XServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& Display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

// Runs `steps`, each one xdotool command, one after the other and as separate calls,
// so that keys go out as real key events (XTEST) and not as events sent to a window.
// The window goes on serving events meanwhile (a question asked by a key runs its own
// loop, which serves them too, so later steps can answer it). True when all succeeded.
bool Xdotool(const std::vector<QStringList>& steps) {
  QString script = QStringLiteral("set -e");
  for (const QStringList& step : steps) {
    script += QStringLiteral("\nxdotool");
    for (const QString& arg : step) script += " '" + QString(arg).replace("'", "'\\''") + "'";
  }
  QProcess xdotool;
  xdotool.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
  if (!xdotool.waitForStarted(5000)) return false;
  const bool ended = QTest::qWaitFor(
      [&] { return xdotool.state() == QProcess::NotRunning; }, XDOTOOL_LIMIT_MS);
  if (!ended) {
    xdotool.kill();
    xdotool.waitForFinished(1000);
    return false;
  }
  const bool ok = xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
  if (!ok) {
    std::fprintf(stderr, "%s\nexit %d: %s\n", script.toLocal8Bit().constData(),
                 xdotool.exitCode(), xdotool.readAllStandardError().constData());
  }
  return ok;
}

QString Number(qulonglong value) { return QString::number(value); }

// Records the text of each modal message box that shows, without answering it.
class QuestionWatch {
 public:
  QuestionWatch() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box && box != m_last) {
        m_last = box;
        m_texts.push_back(box->windowTitle() + "|" + box->text());
      }
      if (!box) m_last = nullptr;
    });
    m_timer.start(5);
  }
  const QStringList& Texts() const { return m_texts; }

 private:
  QTimer m_timer;
  QMessageBox* m_last = nullptr;
  QStringList m_texts;
};

class WindowX11 : public WindowTest {
 protected:
  // Shows the window and gives it the keyboard (there is no window manager).
  CTovraktoolDlg& Show() {
    m_dlg = std::make_unique<CTovraktoolDlg>();
    m_dlg->context.clock = m_clock;
    m_dlg->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_dlg.get()));
    m_window = Number(m_dlg->winId());
    EXPECT_TRUE(Xdotool({FocusWindow()}));
    EXPECT_TRUE(QTest::qWaitForWindowActive(m_dlg.get()));
    return *m_dlg;
  }
  QStringList FocusWindow() const { return {"windowfocus", "--sync", m_window}; }
  QStringList Click(QWidget* widget) const {
    const QPoint centre = widget->mapTo(m_dlg.get(), widget->rect().center());
    return QStringList{"mousemove", "--window", m_window, "--sync", QString::number(centre.x()),
                       QString::number(centre.y()), "click", "1"};
  }
  static QStringList Typing(const std::string& text) {
    return QStringList{"type", "--delay", "2", QString::fromStdString(text)};
  }
  // The operator clicks into the port box and replaces its text.
  std::vector<QStringList> TypePort(const std::string& port) const {
    return {Click(m_dlg->m_cboPort->lineEdit()), {"key", "ctrl+a"}, Typing(port)};
  }

  QString m_window;
};

TEST_F(WindowX11, ReturnAndEscDuringTheJobAnsweredNoLeaveTheJobRunningToItsCheckedEnd) {
  if (!g_skipReason.empty()) GTEST_SKIP() << g_skipReason;
  const auto image = tovrak_test::RealFixture(PADDED_IMAGE);
  if (!image) GTEST_SKIP() << PADDED_IMAGE << " is missing from the fixtures folder";
  tovrak_test::VirtualClock clock;  // the 10 s erase countdown costs nothing
  InstallClock(&clock);
  auto sim = tovrak_test::SimProcess::Start(m_dir.Path(), {"--baud-timing"});
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";

  CTovraktoolDlg& dlg = Show();
  const QStringList focus_window = FocusWindow();
  EXPECT_TRUE(dlg.m_chkVerify->isChecked());
  // The port typed, the image box clicked (the port box loses the focus: the choice is
  // stored), the image typed, BEGIN clicked.
  std::vector<QStringList> steps = TypePort(sim->PortPath());
  steps.insert(steps.end(), {Click(dlg.m_editImage), Typing(image->string()), Click(dlg.m_btnBegin)});
  ASSERT_TRUE(Xdotool(steps));
  ASSERT_TRUE(QTest::qWaitFor([] { return g_bJobRunning.load() != 0; }, 5000))
      << "BEGIN did not start: port box \"" << dlg.m_cboPort->currentText().toStdString()
      << "\", image box \"" << dlg.m_editImage->text().toStdString() << "\"";
  EXPECT_EQ(g_strPortName.Get(), sim->PortPath());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return dlg.m_richLog->toPlainText().startsWith("Flashing "); }, 60000))
      << dlg.m_richLog->toPlainText().toStdString();

  // Return in the page loop, Esc in the check, each answered No: the first with the No
  // key, the second with Return, which in the question means No.
  QuestionWatch questions;
  const QStringList focus_question = {"search", "--sync", "--onlyvisible", "--name", "^Alert$",
                                      "windowfocus", "--sync", "%1"};
  ASSERT_TRUE(Xdotool({{"key", "Return"}, focus_question, {"key", "n"}}));
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 5000));
  EXPECT_TRUE(dlg.isVisible());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return dlg.m_richLog->toPlainText().startsWith("Verifying "); }, 120000))
      << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_TRUE(dlg.m_richLog->toPlainText().contains(" seconds remaining"));
  ASSERT_TRUE(Xdotool({focus_window, {"key", "Escape"}, focus_question, {"key", "Return"}}));
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 5000));
  EXPECT_EQ(questions.Texts(),
            QStringList({"Alert|FLASH in progress\nAbort?", "Alert|FLASH in progress\nAbort?"}));
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(g_bAbortRequested.load(), 0);
  EXPECT_EQ(g_bJobRunning.load(), 1) << "the job ended before the keys were answered";

  EXPECT_TRUE(QTest::qWaitFor([] { return g_bJobRunning.load() == 0; }, 150000));
  // The check's result, and the request to power down last, once the window has drawn
  // the job's last texts.
  EXPECT_TRUE(ShowsAtLast(dlg, DONE_TEXT)) << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_EQ(sim->Flash(), tovrak_test::ReadFileBytes(*image));
  EXPECT_TRUE(dlg.EndJob(std::chrono::seconds(1)));
  const auto transcript = sim->Transcript();
  ASSERT_GE(transcript.size(), 3u);
  EXPECT_EQ(transcript[transcript.size() - 3], "FRAME 03 7 255 0");
  EXPECT_EQ(transcript[transcript.size() - 2], "FRAME 99 8 255 0");
  EXPECT_EQ(transcript.back(), "AT AT");
  // The job erased the kit: BEGIN stays disabled.
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
}

// A first BEGIN on a port that is not there ends before anything was erased: BEGIN
// comes back, the operator corrects the port and presses BEGIN again.
TEST_F(WindowX11, AWrongPortIsCorrectedAndTheSecondBeginCompletes) {
  if (!g_skipReason.empty()) GTEST_SKIP() << g_skipReason;
  const auto image = tovrak_test::RealFixture(PADDED_IMAGE);
  if (!image) GTEST_SKIP() << PADDED_IMAGE << " is missing from the fixtures folder";
  tovrak_test::VirtualClock clock;
  InstallClock(&clock);
  auto sim = tovrak_test::SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";
  const std::string wrong = (m_dir.Path() / "ttyWRONG").string();

  CTovraktoolDlg& dlg = Show();
  std::vector<QStringList> steps = TypePort(wrong);
  steps.insert(steps.end(), {Click(dlg.m_editImage), Typing(image->string()), Click(dlg.m_btnBegin)});
  ASSERT_TRUE(Xdotool(steps));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_btnBegin->isEnabled(); }, 10000))
      << dlg.m_richLog->toPlainText().toStdString();
  const QString refused = dlg.m_richLog->toPlainText();
  EXPECT_TRUE(refused.startsWith(QString::fromStdString("begin...\nCannot open serial port : " + wrong)))
      << refused.toStdString();
  EXPECT_TRUE(dlg.m_btnBrowse->isEnabled());
  EXPECT_TRUE(sim->Transcript().empty());

  // The port corrected; clicking BEGIN takes the focus from the port box, which stores it.
  steps = TypePort(sim->PortPath());
  steps.push_back(Click(dlg.m_btnBegin));
  ASSERT_TRUE(Xdotool(steps));
  ASSERT_TRUE(QTest::qWaitFor([] { return g_bJobRunning.load() != 0; }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([] { return g_bJobRunning.load() == 0; }, 60000));
  EXPECT_EQ(g_strPortName.Get(), sim->PortPath());
  EXPECT_TRUE(ShowsAtLast(dlg, DONE_TEXT)) << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_EQ(sim->Flash(), tovrak_test::ReadFileBytes(*image));
  EXPECT_TRUE(dlg.EndJob(std::chrono::seconds(1)));
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
}

bool OnPath(const char* program) {
  return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  XServer server;
  if (!OnPath("Xvfb") || !OnPath("xdotool")) {
    g_skipReason = "Xvfb or xdotool is not installed (scripts/setup-deps.sh installs both)";
  } else if (!server.Start()) {
    g_skipReason = "Xvfb did not start";
  }
  if (g_skipReason.empty()) {
    setenv("DISPLAY", server.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The private X server has no desktop session: Qt is kept off the session bus of
    // whoever runs the tests (its themes and portals would answer from there).
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  } else {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
