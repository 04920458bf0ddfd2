// The operator window with real widgets: template, port box, buttons, keys, log view.
// The job here is a stand-in procedure that does what a job does to the job state,
// except where the real one needs no bridge (no image chosen).
#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QMimeData>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QStyle>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QMenu>
#include <QUrl>
#include <QWindow>
#include <QCloseEvent>
#include <QSpontaneKeyEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "window/rules/dialog_rules.h"
#include "engine/constants.h"
#include "engine/result.h"
#include "engine/platform/device_monitor.h"
#include "engine/platform/devices.h"
#include "tests/window/window_fixture.h"
#include "settings/tovraktoolSettings.h"

using namespace tovrak;

namespace {

using namespace std::chrono_literals;
using tovrak_test::ReadFileBytes;

// ---- Stand-in jobs ------------------------------------------------------------------

// The view a stand-in job reports into, as a run takes it from its FrontEnd: kept where
// the window keeps it (g_pLogView), so that a test can call it as the job would.
void BindView(void* front_end) {
  g_pLogView.store(front_end ? static_cast<FrontEnd*>(front_end)->GetLogView() : nullptr);
}
void ViewAppend(std::string_view text) {
  if (LogView* view = g_pLogView.load()) view->Append(text);
}
void ViewReplace(std::string_view text) {
  if (LogView* view = g_pLogView.load()) view->Replace(text);
}

std::atomic<int> g_jobStarts{0};
std::string g_portAtStart;
std::string g_settingsAtStart;
std::atomic<bool> g_abortSeen{false};
std::atomic<bool> g_verifyAtStart{false};

// Records what the job would find at its start, then ends at once, as a job that has
// sent its erase frame.
unsigned RecordingJob(void* front_end) {
  BindView(front_end);
  static_cast<FrontEnd*>(front_end)->outcome.erase_frame_sent = true;
  g_verifyAtStart = static_cast<FrontEnd*>(front_end)->request.verify;
  ++g_jobStarts;
  g_portAtStart = static_cast<FrontEnd*>(front_end)->context.port_name;
  const auto bytes = ReadFileBytes(GetSettingsPath());
  g_settingsAtStart.assign(bytes.begin(), bytes.end());
  ViewAppend("recorded\n");
  g_bJobRunning.store(0);
  return 0;
}

// Runs until asked to stop (bounded, so that a failing test cannot hang), then runs a
// closing sequence of its own: a log line and both flags cleared.
unsigned WaitingJob(void* front_end) {
  BindView(front_end);
  static_cast<FrontEnd*>(front_end)->outcome.erase_frame_sent = true;
  ++g_jobStarts;
  ViewReplace("working");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (g_bAbortRequested.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  g_abortSeen = g_bAbortRequested.load() != 0;
  ViewAppend("\nstopped");
  g_bJobRunning.store(0);
  g_bAbortRequested.store(0);
  return 0;
}

// Ignores the abort flag for far longer than the end of the program waits.
unsigned StuckJob(void* front_end) {
  BindView(front_end);
  static_cast<FrontEnd*>(front_end)->outcome.erase_frame_sent = true;
  ViewReplace("stuck");
  std::this_thread::sleep_for(15s);
  ViewAppend("after the window was destroyed");
  g_bJobRunning.store(0);
  return 0;
}

// Ends as a job ends after a page the bridge refused.
unsigned RefusingJob(void* front_end) {
  BindView(front_end);
  ++g_jobStarts;
  g_bJobRunning.store(0);
  return RUN_PAGE_REFUSED;
}

// A control's text as it shows, without the mnemonic's marker.
QString Shown(const QString& text) {
  return QString::fromStdString(tovrak::dialog::WithoutMnemonic(text.toStdString()));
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

// Answers the next modal message box by pressing `key` in it, as an operator would.
void AnswerNextBoxByKey(Qt::Key key, BoxSeen* seen) {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, key, seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen->seen = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    QTest::keyClick(box, key);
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

  // A fresh window, after a whole (recorded) job when `after_job`; nullptr when that
  // job did not end.
  CTovraktoolDlg* OpenBeforeOrAfterAJob(bool after_job) {
    CTovraktoolDlg& dlg = Open();
    if (!after_job) return &dlg;
    dlg.SetJobProcedure(&RecordingJob);
    QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
    return WaitForJobEnd() ? &dlg : nullptr;
  }
};

// ---- Template --------------------------------------------------------------------------

// What the log view's fixed font is for: the columns of a hex dump line up. Some
// monospaced fonts do not declare a fixed pitch, so the advances themselves count.
void ExpectHexDumpColumnsLineUp(const QFont& font) {
  const QFontMetricsF metrics(font);
  const QString dump_characters = "0123456789ABCDEF :-";
  const qreal advance = metrics.horizontalAdvance(dump_characters[0]);
  EXPECT_GT(advance, 0.0);
  for (const QChar c : dump_characters)
    EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(c), advance) << QString(c).toStdString();
}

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
  EXPECT_EQ(dlg.m_richLog->geometry(), dlg.DialogUnitsToPixels(7, 40, 324, 137));
  // The progress bar under the log view, empty and without a text until a job moves it.
  EXPECT_EQ(dlg.m_barProgress->geometry(), dlg.DialogUnitsToPixels(7, 180, 324, 9));
  EXPECT_EQ(dlg.m_barProgress->value(), 0);
  EXPECT_EQ(dlg.m_barProgress->text(), "");
  EXPECT_EQ(dlg.m_barProgress->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(dlg.m_btnBegin->geometry(), dlg.DialogUnitsToPixels(338, 44, 50, 14));
  // VERIFY in the free right column, below BEGIN, checked.
  EXPECT_EQ(dlg.m_chkVerify->geometry(), dlg.DialogUnitsToPixels(338, 62, 50, 10));
  EXPECT_EQ(dlg.m_chkVerify->text(), "VERIFY");
  EXPECT_TRUE(dlg.m_chkVerify->isChecked());
  EXPECT_EQ(dlg.m_btnExit->geometry(), dlg.DialogUnitsToPixels(338, 175, 50, 14));
  // The port box reaches to the image box's right edge, so that a device path is read
  // in full.
  EXPECT_EQ(dlg.m_cboPort->pos(), dlg.DialogUnitsToPixels(53, 7, 284, 14).topLeft());
  EXPECT_EQ(dlg.m_cboPort->width(), dlg.DialogUnitsToPixels(53, 7, 284, 14).width());
  EXPECT_EQ(dlg.m_cboPort->geometry().right(), dlg.m_editImage->geometry().right());

  // The texts as they show: the mnemonic's marker aside, which shows as an underline.
  QStringList labels;
  for (QLabel* label : dlg.findChildren<QLabel*>()) labels << Shown(label->text());
  EXPECT_TRUE(labels.contains("Firmware file :"));
  EXPECT_TRUE(labels.contains("PORT"));
  EXPECT_EQ(Shown(dlg.m_btnBrowse->text()), "BROWSE");
  EXPECT_EQ(Shown(dlg.m_btnBegin->text()), "BEGIN");
  EXPECT_EQ(Shown(dlg.m_btnExit->text()), "EXIT");
  for (QPushButton* button : dlg.findChildren<QPushButton*>())
    EXPECT_FALSE(button->isDefault() || button->autoDefault()) << button->text().toStdString();

  EXPECT_TRUE(dlg.m_richLog->isReadOnly());
  EXPECT_EQ(dlg.m_richLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  ExpectHexDumpColumnsLineUp(dlg.m_richLog->font());
  EXPECT_TRUE(dlg.m_cboPort->isEditable());
  EXPECT_EQ(dlg.m_editImage->text(), "");
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "");

  // Tab goes through the controls in template order and comes round again.
  dlg.m_editImage->setFocus();
  const std::vector<QWidget*> order = {dlg.m_btnBrowse, dlg.m_richLog,  dlg.m_btnBegin,
                                       dlg.m_chkVerify, dlg.m_cboPort, dlg.m_btnExit,
                                       dlg.m_editImage};
  for (QWidget* expected : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), expected) << expected->metaObject()->className();
  }
}

// Every control a screen reader reaches has a name that is not its content, the labels
// name their controls, and Alt with an underlined letter reaches each control; the
// buttons' mnemonics click them as a click would.
TEST_F(Window, ControlsHaveNamesLabelsAndMnemonicsThatDoNotClash) {
  CTovraktoolDlg& dlg = Open();
  dlg.SetJobProcedure(&RecordingJob);
  dlg.m_editImage->setText("/images/kit.rpd");
  dlg.m_cboPort->setEditText("COM4");
  const struct {
    QWidget* widget;
    QString name;
  } named[] = {
      {dlg.m_editImage, "Firmware file :"}, {dlg.m_cboPort, "PORT"}, {dlg.m_richLog, "Log"},
      {dlg.m_btnBrowse, "BROWSE"},          {dlg.m_btnBegin, "BEGIN"}, {dlg.m_btnExit, "EXIT"},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.name.toStdString());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(n.widget);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), n.name);
  }
  // The port box's text is its value, not its name.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(dlg.m_cboPort)->text(QAccessible::Value), "COM4");
  QLabel* image_label = nullptr;
  QLabel* port_label = nullptr;
  for (QLabel* label : dlg.findChildren<QLabel*>()) {
    if (Shown(label->text()) == "Firmware file :") image_label = label;
    if (Shown(label->text()) == "PORT") port_label = label;
  }
  ASSERT_TRUE(image_label && port_label);
  EXPECT_EQ(image_label->buddy(), dlg.m_editImage);
  EXPECT_EQ(port_label->buddy(), dlg.m_cboPort);

  // Each mnemonic once among the window's texts.
  QString letters;
  for (const QString& text : {image_label->text(), port_label->text(), dlg.m_btnBrowse->text(),
                              dlg.m_btnBegin->text(), dlg.m_btnExit->text()}) {
    const qsizetype at = text.indexOf('&');
    ASSERT_GE(at, 0) << text.toStdString();
    const QChar letter = text.at(at + 1).toUpper();
    EXPECT_FALSE(letters.contains(letter)) << "Alt+" << QString(letter).toStdString() << " twice";
    letters += letter;
  }

  // The focus goes to the label's control; BROWSE's mnemonic opens the chooser.
  dlg.m_btnExit->setFocus();
  QTest::keyClick(&dlg, Qt::Key_F, Qt::AltModifier);
  EXPECT_EQ(QApplication::focusWidget(), dlg.m_editImage);
  QTest::keyClick(&dlg, Qt::Key_P, Qt::AltModifier);
  EXPECT_TRUE(QApplication::focusWidget() == dlg.m_cboPort ||
              QApplication::focusWidget() == dlg.m_cboPort->lineEdit());
  int choosers = 0;
  SetFileDialogRunner([&](QFileDialog&) {
    ++choosers;
    return int(QDialog::Rejected);
  });
  QTest::keyClick(&dlg, Qt::Key_R, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return choosers == 1; }, 2000));
  QTest::keyClick(&dlg, Qt::Key_B, Qt::AltModifier);
  EXPECT_TRUE(WaitForJobEnd());
  EXPECT_TRUE(dlg.EndJob());
  QTest::keyClick(&dlg, Qt::Key_E, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, 2000));
}

// ---- Layout -----------------------------------------------------------------------------

// The faces of Debian's desktops, and whatever the machine has as its default: every
// text must fit its control where the template puts it, in any of them.
class Layout : public Window, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    QApplication::setFont(m_previous);
    Window::TearDown();
  }
  QFont m_previous = QApplication::font();
};

TEST_P(Layout, EveryTextFitsItsControlAndEachFixedLogLineStaysOnOneLine) {
  if (*GetParam()) QApplication::setFont(QFont(GetParam()));
  CTovraktoolDlg& dlg = Open();
  struct Placed {
    QWidget* widget;
    QString text;
    QRect box;
    int margins;
  };
  auto margin = [](QPushButton* button) {
    return 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
  };
  QLabel* image_label = nullptr;
  QLabel* port_label = nullptr;
  for (QLabel* label : dlg.findChildren<QLabel*>()) {
    if (Shown(label->text()) == "Firmware file :") image_label = label;
    if (Shown(label->text()) == "PORT") port_label = label;
  }
  ASSERT_TRUE(image_label && port_label);
  const Placed placed[] = {
      {image_label, Shown(image_label->text()), dlg.DialogUnitsToPixels(7, 22, 44, 8), 0},
      {port_label, Shown(port_label->text()), dlg.DialogUnitsToPixels(28, 7, 22, 11), 0},
      {dlg.m_btnBrowse, "BROWSE", dlg.DialogUnitsToPixels(338, 22, 50, 14), margin(dlg.m_btnBrowse)},
      {dlg.m_btnBegin, "BEGIN", dlg.DialogUnitsToPixels(338, 44, 50, 14), margin(dlg.m_btnBegin)},
      {dlg.m_btnExit, "EXIT", dlg.DialogUnitsToPixels(338, 175, 50, 14), margin(dlg.m_btnExit)},
  };
  for (const Placed& p : placed) {
    EXPECT_EQ(p.widget->geometry(), p.box) << p.text.toStdString();
    EXPECT_LE(QFontMetricsF(p.widget->font()).horizontalAdvance(p.text) + p.margins,
              p.widget->width())
        << p.text.toStdString() << " does not fit";
  }

  // Laid out as the log view lays out its text, each line takes one line of the view.
  for (const std::string& line : tovrak::dialog::FixedLogLines()) {
    dlg.m_richLog->setPlainText(QString::fromStdString(line));
    const QTextBlock block = dlg.m_richLog->document()->firstBlock();
    (void)dlg.m_richLog->document()->documentLayout()->blockBoundingRect(block);
    EXPECT_EQ(block.layout()->lineCount(), 1) << line;
  }
  ExpectHexDumpColumnsLineUp(dlg.m_richLog->font());
}

INSTANTIATE_TEST_SUITE_P(Faces, Layout, ::testing::Values("DejaVu Sans", "Noto Sans", ""),
                         [](const auto& info) {
                           std::string name = *info.param ? info.param : "Default";
                           name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                           return name;
                         });

// ---- Port box ---------------------------------------------------------------------------

platform::SerialDeviceInfo Adapter(const std::string& path, const std::string& serial) {
  platform::SerialDeviceInfo info;
  info.path = path;
  info.vendor_id = "0403";
  info.product_id = "6001";
  info.manufacturer = "FTDI";
  info.product = "FT232R USB UART";
  info.serial_number = serial;
  return info;
}

struct StartCase {
  const char* what;
  const char* settings;  // nullptr: no settings file
  int adapters;          // USB adapters present
  const char* shown;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }

class PortBoxAtStart : public Window, public ::testing::WithParamInterface<StartCase> {};

TEST_P(PortBoxAtStart, ListsUsbAdaptersThenComPortsAndShowsTheRememberedName) {
  if (GetParam().settings) std::ofstream(SETTINGS_PATH, std::ios::binary) << GetParam().settings;
  for (int i = 0; i < GetParam().adapters; ++i)
    m_adapters.push_back(Adapter("/dev/ttyUSB" + std::to_string(i), "A" + std::to_string(i)));
  CTovraktoolDlg& dlg = Open();
  const int adapters = GetParam().adapters;
  ASSERT_EQ(dlg.m_cboPort->count(), adapters + 19);
  for (int i = 0; i < adapters; ++i)
    EXPECT_EQ(dlg.m_cboPort->itemText(i), QString("/dev/ttyUSB%1").arg(i));
  // Each COM entry says which device it opens.
  for (int n = 1; n <= 19; ++n) {
    EXPECT_EQ(dlg.m_cboPort->itemText(adapters + n - 1), QString("COM%1").arg(n));
    EXPECT_EQ(dlg.m_cboPort->itemData(adapters + n - 1, PORT_LABEL_ROLE).toString(),
              QString("COM%1 (/dev/ttyS%2)").arg(n).arg(n - 1));
  }
  EXPECT_EQ(dlg.m_cboPort->currentIndex(), -1);
  EXPECT_EQ(dlg.m_cboPort->currentText(), GetParam().shown);
  EXPECT_EQ(g_strPortName.Get(), GetParam().shown);  // a job started now uses what is shown
  if (!GetParam().settings) {  // nothing is written before the operator leaves the port box
    EXPECT_FALSE(std::filesystem::exists(SETTINGS_PATH));
    EXPECT_FALSE(std::filesystem::exists(UserSettingsPath()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortBoxAtStart,
    ::testing::Values(StartCase{"Remembered", "COM12\r\n", 1, "COM12"},
                      StartCase{"DevicePath", "/dev/ttyUSB3\r\n", 0, "/dev/ttyUSB3"},
                      StartCase{"NoFile", nullptr, 0, "COM?"},
                      StartCase{"NoFileOneAdapter", nullptr, 1, "/dev/ttyUSB0"},
                      StartCase{"NoFileTwoAdapters", nullptr, 2, "COM?"}),
    [](const auto& info) { return std::string(info.param.what); });

// A port named at the program's start (a script's simulated bridge) stands over the
// remembered one: shown, taken by BEGIN, and the settings file keeps the remembered
// port until the operator leaves the box.
TEST_F(Window, APortNamedAtStartStandsOverTheRememberedOne) {
  std::ofstream(SETTINGS_PATH, std::ios::binary) << "COM12\r\n";
  m_adapters = {Adapter("/dev/ttyUSB0", "A0")};
  CTovraktoolDlg& dlg = Open();
  dlg.ShowPortAtStart("/tmp/try-window/bridge");
  EXPECT_EQ(dlg.m_cboPort->currentText(), "/tmp/try-window/bridge");
  EXPECT_EQ(dlg.m_cboPort->currentIndex(), -1);
  dlg.SetJobProcedure(&RecordingJob);
  dlg.m_editImage->setText("chosen.rpd");
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  ASSERT_TRUE(WaitForJobEnd());
  EXPECT_EQ(g_portAtStart, "/tmp/try-window/bridge");
  const auto bytes = ReadFileBytes(SETTINGS_PATH);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "COM12\r\n");
}

TEST_F(Window, EachAdapterIsListedWithWhatTheSystemTellsOfItAndPickedByItsPath) {
  m_adapters = {Adapter("/dev/ttyUSB0", "A50285BI")};
  CTovraktoolDlg& dlg = Open();
  const int entry = 0;  // the adapters come first
  const QString label = "/dev/ttyUSB0  -  FTDI FT232R USB UART, serial A50285BI";
  EXPECT_EQ(dlg.m_cboPort->itemData(entry, PORT_LABEL_ROLE).toString(), label);
  EXPECT_EQ(dlg.m_cboPort->itemData(4, PORT_LABEL_ROLE).toString(), "COM4 (/dev/ttyS3)");

  // What the list draws is the label, in full; what the box takes is the path.
  QAbstractItemView* list = dlg.m_cboPort->view();
  const QModelIndex index = list->model()->index(entry, 0);
  QStyleOptionViewItem option;
  option.initFrom(list);
  option.font = list->font();
  const QSize needed = list->itemDelegate()->sizeHint(option, index);
  EXPECT_GE(needed.width(), QFontMetrics(list->font()).horizontalAdvance(label));
  EXPECT_GE(list->minimumWidth(), QFontMetrics(list->font()).horizontalAdvance(label));
  dlg.m_cboPort->setFocus();
  dlg.m_cboPort->setCurrentIndex(entry);
  EXPECT_EQ(dlg.m_cboPort->currentText(), "/dev/ttyUSB0");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(g_strPortName.Get(), "/dev/ttyUSB0");
  const auto bytes = ReadFileBytes(GetSettingsPath());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "/dev/ttyUSB0\r\n");
}

TEST_F(Window, AdaptersComingAndGoingChangeTheListButNotThePortBox) {
  CTovraktoolDlg& dlg = Open();
  dlg.m_cboPort->setFocus();
  dlg.m_cboPort->lineEdit()->selectAll();
  QTest::keyClicks(dlg.m_cboPort->lineEdit(), "/dev/ttyAC");  // half typed
  const int caret = dlg.m_cboPort->lineEdit()->cursorPosition();
  auto entries = [&] {
    QStringList names;
    for (int i = 0; i < dlg.m_cboPort->count() - 19; ++i) names << dlg.m_cboPort->itemText(i);
    return names;
  };
  struct Step {
    std::vector<platform::SerialDeviceInfo> adapters;
    QStringList listed;
  } const steps[] = {
      {{Adapter("/dev/ttyUSB0", "1")}, {"/dev/ttyUSB0"}},
      {{Adapter("/dev/ttyACM0", "2"), Adapter("/dev/ttyUSB0", "1")}, {"/dev/ttyACM0", "/dev/ttyUSB0"}},
      {{Adapter("/dev/ttyACM0", "2")}, {"/dev/ttyACM0"}},
      {{}, {}},
  };
  for (const Step& step : steps) {
    m_adapters = step.adapters;
    dlg.OnPortsChanged();
    EXPECT_EQ(entries(), step.listed);
    EXPECT_EQ(dlg.m_cboPort->count(), 19 + step.listed.size());
    EXPECT_EQ(dlg.m_cboPort->currentText(), "/dev/ttyAC");
    EXPECT_EQ(dlg.m_cboPort->lineEdit()->cursorPosition(), caret);
    EXPECT_TRUE(dlg.m_cboPort->hasFocus());
  }
  EXPECT_FALSE(std::filesystem::exists(SETTINGS_PATH));  // no loss of focus, no write
  EXPECT_FALSE(std::filesystem::exists(UserSettingsPath()));

  // An entry the operator picked keeps its text in the box when its adapter goes.
  m_adapters = {Adapter("/dev/ttyUSB0", "1")};
  dlg.OnPortsChanged();
  dlg.m_cboPort->setCurrentIndex(0);
  m_adapters = {};
  dlg.OnPortsChanged();
  EXPECT_EQ(dlg.m_cboPort->currentText(), "/dev/ttyUSB0");
}

TEST_F(Window, TheDeviceMonitorIsWatchedWhenTheSystemOffersOne) {
  CTovraktoolDlg& dlg = Open();
  platform::SerialDeviceMonitor probe;
  auto* notifier = dlg.findChild<QSocketNotifier*>();
  EXPECT_EQ(notifier != nullptr, probe.IsOpen());
  if (notifier) {
    EXPECT_TRUE(notifier->isEnabled());
  }
}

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

// The combo box's inline completion would make "COM" read "COM1" once the focus left.
TEST_F(Window, TheTypedTextIsWhatThePortBoxKeeps) {
  CTovraktoolDlg& dlg = Open();
  for (const char* typed : {"COM", "com1", "C", "COM1", "ttyUSB"}) {
    SCOPED_TRACE(typed);
    dlg.m_cboPort->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_cboPort->hasFocus(); }));
    dlg.m_cboPort->lineEdit()->selectAll();
    QTest::keyClick(dlg.m_cboPort->lineEdit(), Qt::Key_Backspace);
    QTest::keyClicks(dlg.m_cboPort->lineEdit(), typed);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(dlg.m_cboPort->currentText().toStdString(), typed);
    EXPECT_EQ(g_strPortName.Get(), typed);
  }
}

TEST_F(Window, TypedNameIsStoredWholeWhenThePortBoxLosesTheFocus) {
  CTovraktoolDlg& dlg = Open();
  dlg.m_cboPort->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_cboPort->hasFocus(); }));
  dlg.m_cboPort->lineEdit()->selectAll();
  QTest::keyClicks(dlg.m_cboPort->lineEdit(), "/tmp/MyBridge");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(g_strPortName.Get(), "/tmp/MyBridge");
  // No file in the current directory: the first write goes to the user's settings folder.
  EXPECT_EQ(GetSettingsPath(), UserSettingsPath());
  const auto bytes = ReadFileBytes(UserSettingsPath());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "/tmp/MyBridge\r\n");
  EXPECT_EQ(dlg.m_cboPort->count(), 19);  // nothing added
}

// ---- BEGIN and BROWSE --------------------------------------------------------------------

// ---- A job that ended before the erase frame ------------------------------------------

// The real job, ending on its own mistakes before it erased anything: BROWSE, BEGIN and
// VERIFY come back, the log keeps the job's texts, and BEGIN starts the next job.
TEST_F(Window, AMistakeBeforeTheEraseLeavesBeginUsableAndTheLogAsTheJobLeftIt) {
  const std::string image = (m_dir / "image.rpd").string();
  // Padding and the sync byte first, as raw programming data begin: no question asked.
  std::ofstream(image, std::ios::binary) << std::string(32, '\xFF') + '\x6A' + std::string(223, 'x');
  const std::string missing_port = (m_dir / "ttyGONE").string();
  struct Case {
    const char* name;
    std::string box;
    std::string port;
    QString log;
  };
  const Case cases[] = {
      {"no image", "", missing_port, QString(TXT_BEGIN) + TXT_SELECT_IMAGE + TXT_HELP_IMAGE},
      {"file not found", image + ".gone", missing_port,
       QString(TXT_BEGIN) + TXT_FILE_NOT_FOUND + QString::fromStdString(image) + ".gone\n" +
           TXT_HELP_IMAGE},
      {"port", image, missing_port,
       QString(TXT_BEGIN) + "Cannot open serial port : " + QString::fromStdString(missing_port) +
           "\n" + TXT_HELP_OPEN_PORT + "cannot open " + QString::fromStdString(missing_port) +
           ": No such file or directory\n" + tovrak::dialog::TXT_CHECK_CONNECTION_HINT},
  };
  CTovraktoolDlg& dlg = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dlg.m_editImage->setText(QString::fromStdString(c.box));
    dlg.m_cboPort->setEditText(QString::fromStdString(c.port));
    g_strPortName.Set(c.port);
    dlg.m_chkVerify->setChecked(false);  // kept as the operator left it
    QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
    EXPECT_FALSE(dlg.m_chkVerify->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_btnBegin->isEnabled(); }, 5000))
        << dlg.m_richLog->toPlainText().toStdString();
    EXPECT_TRUE(dlg.m_btnBrowse->isEnabled());
    EXPECT_TRUE(dlg.m_chkVerify->isEnabled());
    EXPECT_FALSE(dlg.m_chkVerify->isChecked());
    EXPECT_EQ(dlg.m_richLog->toPlainText(), c.log);
    EXPECT_EQ(g_bJobRunning.load(), 0);
  }
}

// The VERIFY box as BEGIN finds it goes with the job; a job that sent its erase frame
// leaves BROWSE, BEGIN and VERIFY disabled.
TEST_F(Window, TheVerifyBoxGoesWithTheJob) {
  for (const bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    CTovraktoolDlg& dlg = Open();
    EXPECT_TRUE(dlg.m_chkVerify->isChecked());  // at every start
    dlg.SetJobProcedure(&RecordingJob);
    g_jobStarts = 0;
    if (!checked) QTest::mouseClick(dlg.m_chkVerify, Qt::LeftButton);
    EXPECT_EQ(dlg.m_chkVerify->isChecked(), checked);
    QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_EQ(g_verifyAtStart.load(), checked);
    QTest::qWait(50);  // the end of the job has reached the window
    EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
    EXPECT_FALSE(dlg.m_btnBrowse->isEnabled());
    EXPECT_FALSE(dlg.m_chkVerify->isEnabled());
    dlg.reject();
    ASSERT_TRUE(dlg.EndJob());
    m_dlg.reset();
  }
}

// ---- Files dropped on the window ------------------------------------------------------

void Drop(QWidget& target, QMimeData* data) {
  const QPoint at = target.rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &enter);
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  EXPECT_TRUE(drop.isAccepted());
}

TEST_F(Window, AFileDroppedOnTheWindowSetsTheImageBox) {
  CTovraktoolDlg& dlg = Open();
  EXPECT_TRUE(dlg.acceptDrops());
  // The text fields leave drops to the window: they would insert the URI.
  EXPECT_FALSE(dlg.m_editImage->acceptDrops());
  EXPECT_FALSE(dlg.m_cboPort->lineEdit()->acceptDrops());
  struct Case {
    const char* name;
    QList<QUrl> urls;
    QString text;
    QString box;
  };
  const Case cases[] = {
      {"a file", {QUrl::fromLocalFile("/images/my kit.rpd")}, "", "/images/my kit.rpd"},
      {"several files: the first",
       {QUrl("https://example.org/x.rpd"), QUrl::fromLocalFile("/images/a.rpd"),
        QUrl::fromLocalFile("/images/b.rpd")},
       "",
       "/images/a.rpd"},
      {"a URI as text", {}, "file:///images/my%20kit.rpd\r\nfile:///images/b.rpd", "/images/my kit.rpd"},
      {"a quoted path as text", {}, "\"/images/kit.rpd\"", "/images/kit.rpd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dlg.m_editImage->setText("before");
    QMimeData data;
    if (!c.urls.isEmpty()) data.setUrls(c.urls);
    if (!c.text.isEmpty()) data.setText(c.text);
    Drop(dlg, &data);
    EXPECT_EQ(dlg.m_editImage->text(), c.box);
  }
}

TEST_F(Window, BeginWithAnEmptyImageBoxAsksForAFirmwareFile) {
  CTovraktoolDlg& dlg = Open();  // the real job: it stops before it opens anything
  dlg.m_richLog->setPlainText("earlier text");
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  const QString expected = QString(TXT_BEGIN) + TXT_SELECT_IMAGE + TXT_HELP_IMAGE;
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == expected; }, 5000))
      << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([] { return g_bJobRunning.load() == 0; }));
  EXPECT_EQ(g_strImagePath.Get(), "empty");
}

// A text file, a ZIP, a bit-reversed image: the window asks before it writes one, with
// No as the answer Enter gives; only Yes starts the job, which then writes it.
TEST_F(Window, BeginAsksBeforeWritingAnImageThatIsNotRecognised) {
  const std::filesystem::path text = m_dir / "notes.txt";
  std::ofstream(text) << "Build notes\n";
  const QString question = QStringLiteral(
      "notes.txt does not look like raw programming data (.rpd) for this kit.\nWrite it anyway?");
  const QString refused = QStringLiteral(
      "notes.txt does not look like raw programming data (.rpd) for this kit.\n"
      "It looks like text.\n") + TXT_HELP_IMAGE;
  const struct {
    const char* name;
    std::function<void(BoxSeen*)> answer;
    bool written;
  } cases[] = {
      {"Enter", [](BoxSeen* box) { AnswerNextBoxByKey(Qt::Key_Return, box); }, false},
      {"Esc", [](BoxSeen* box) { AnswerNextBoxByKey(Qt::Key_Escape, box); }, false},
      {"Yes", [](BoxSeen* box) { AnswerNextBox(QMessageBox::Yes, box); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetJobState();
    g_jobStarts = 0;
    CTovraktoolDlg& dlg = Open();
    dlg.SetJobProcedure(&RecordingJob);
    dlg.m_editImage->setText(QString::fromStdString(text.string()));
    BoxSeen box;
    c.answer(&box);
    QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.title, QString(tovrak::dialog::DLG_CAPTION));
    EXPECT_EQ(box.text, question);
    if (c.written) {
      ASSERT_TRUE(WaitForJobEnd());
      EXPECT_TRUE(dlg.request.any_image);
      // The job's text reaches the view on the window's thread, after the job's end.
      EXPECT_TRUE(ShowsAtLast(dlg, QString(TXT_BEGIN) + "recorded\n"))
          << dlg.m_richLog->toPlainText().toStdString();
    } else {
      EXPECT_EQ(g_jobStarts.load(), 0);
      EXPECT_EQ(g_bJobRunning.load(), 0);
      EXPECT_TRUE(dlg.m_btnBegin->isEnabled());
      EXPECT_TRUE(dlg.m_btnBrowse->isEnabled());
      EXPECT_EQ(dlg.m_richLog->toPlainText(), refused);
      EXPECT_EQ(dlg.focusWidget(), dlg.m_editImage);
    }
    EXPECT_TRUE(dlg.EndJob());
    m_dlg.reset();
  }
}

QAction* StrictTimingItem(QMenu& menu) {
  for (QAction* action : menu.actions())
    if (action->text() == QString(tovrak::dialog::TXT_STRICT_TIMING_ITEM)) return action;
  return nullptr;
}

// The log view's menu holds the pace as a check item, remembered on the settings file's
// second line; the next job runs at that pace, and after a refused page at the default
// pace the log says that strict timing may help.
TEST_F(Window, StrictTimingIsACheckItemOfTheLogMenuRememberedAndUsedByTheNextJob) {
  std::ofstream(SETTINGS_PATH, std::ios::binary) << "COM3\r\n";
  {
    CTovraktoolDlg& dlg = Open();
    std::unique_ptr<QMenu> menu = dlg.CreateLogMenu();
    QAction* strict = StrictTimingItem(*menu);
    ASSERT_NE(strict, nullptr);
    EXPECT_TRUE(strict->isCheckable());
    EXPECT_FALSE(strict->isChecked());
    EXPECT_FALSE(menu->actions().front() == strict) << "the text edit's own items come first";
    strict->trigger();
    const auto bytes = ReadFileBytes(SETTINGS_PATH);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "COM3\r\nstrict-timing\r\n");
    EXPECT_TRUE(StrictTimingItem(*dlg.CreateLogMenu())->isChecked());
    dlg.SetJobProcedure(&RefusingJob);
    QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
    ASSERT_TRUE(WaitForJobEnd());
    ASSERT_TRUE(dlg.EndJob());
    QCoreApplication::processEvents();  // a line the worker handed over would now stand
    EXPECT_EQ(dlg.request.timing, LinkTiming::Strict);
    EXPECT_EQ(dlg.m_richLog->toPlainText(),
              QString(TXT_BEGIN) + tovrak::dialog::TXT_CHECK_CONNECTION_HINT)
        << "no hint at the strict pace";
    menu.reset();
    m_dlg.reset();
  }
  // A new start finds the pace remembered; turned off, a refused page brings the hint.
  g_jobStarts = 0;
  CTovraktoolDlg& dlg = Open();
  std::unique_ptr<QMenu> menu = dlg.CreateLogMenu();
  QAction* strict = StrictTimingItem(*menu);
  ASSERT_NE(strict, nullptr);
  EXPECT_TRUE(strict->isChecked());
  strict->trigger();
  const auto bytes = ReadFileBytes(SETTINGS_PATH);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "COM3\r\n");
  dlg.SetJobProcedure(&RefusingJob);
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  ASSERT_TRUE(WaitForJobEnd());
  // The hint comes from the worker, which hands it to this thread to show.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    return dlg.m_richLog->toPlainText() ==
           QString(TXT_BEGIN) + tovrak::dialog::TXT_STRICT_TIMING_HINT +
               tovrak::dialog::TXT_CHECK_CONNECTION_HINT;
  }, 2000)) << dlg.m_richLog->toPlainText().toStdString();
  ASSERT_TRUE(dlg.EndJob());
  EXPECT_EQ(dlg.request.timing, LinkTiming::Responsive);
  menu.reset();
}

TEST_F(Window, BrowseOpensInTheImageFolderElseTheCurrentOneAndCancelGivesFileError) {
  CTovraktoolDlg& dlg = Open();
  const std::filesystem::path images = m_dir / "images";
  std::filesystem::create_directories(images);
  struct Case {
    QString box;
    std::filesystem::path folder;
  } const cases[] = {
      {"", m_dir.Path()},
      {QString::fromStdString((images / "kit.rpd").string()), images},
      {"images/kit.rpd", images},
      {QString::fromStdString((m_dir / "gone" / "kit.rpd").string()), m_dir.Path()},
  };
  for (const Case& c : cases) {
    dlg.m_editImage->setText(c.box);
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
    EXPECT_EQ(folder, QDir(QString::fromStdString(c.folder.string())).absolutePath())
        << c.box.toStdString();
    EXPECT_EQ(dlg.m_editImage->text(), "file error");
    EXPECT_EQ(title, "Navigate to the desired folder then select a file");
    EXPECT_EQ(filters, QStringList({"RawProgramData (*.rpd)", "All files (*)"}));
    EXPECT_EQ(name_field, "*.rpd");
  }

  // A confirmed choice lands in the image box as a full path, existing or not.
  const QString chosen = QString::fromStdString((m_dir / "new image.rpd").string());
  SetFileDialogRunner([&](QFileDialog& dialog) {
    dialog.selectFile(chosen);
    return int(QDialog::Accepted);
  });
  QTest::mouseClick(dlg.m_btnBrowse, Qt::LeftButton);
  EXPECT_EQ(dlg.m_editImage->text(), chosen);
}

TEST_F(Window, ThePortReasonFollowsTheJobsTwoLines) {
  CTovraktoolDlg& dlg = Open();  // the real job, on a port that is not there
  const std::string port = (m_dir / "ttyGONE").string();
  dlg.m_cboPort->setEditText(QString::fromStdString(port));
  g_strPortName.Set(port);
  std::ofstream(m_dir / "image.rpd") << std::string(32, '\xFF') + "j" + std::string(223, 'x');
  dlg.m_editImage->setText(QString::fromStdString((m_dir / "image.rpd").string()));
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  const QString expected = QString(TXT_BEGIN) + "Cannot open serial port : " +
                           QString::fromStdString(port) + "\n" + TXT_HELP_OPEN_PORT +
                           "cannot open " + QString::fromStdString(port) +
                           ": No such file or directory\n" +
                           tovrak::dialog::TXT_CHECK_CONNECTION_HINT;
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == expected; }, 5000))
      << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_TRUE(dlg.EndJob());
}

// ---- EXIT, Esc, Enter --------------------------------------------------------------------

TEST_F(Window, ExitBeforeAndAfterAJobClosesWithoutAQuestion) {
  for (bool after_job : {false, true}) {
    SCOPED_TRACE(after_job ? "after a job" : "before a job");
    CTovraktoolDlg* opened = OpenBeforeOrAfterAJob(after_job);
    ASSERT_NE(opened, nullptr);
    CTovraktoolDlg& dlg = *opened;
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

// The ways an operator can ask the window to close, besides EXIT.
enum class Way { Enter, Escape, CloseBox };

void AskToClose(CTovraktoolDlg& dlg, Way way) {
  switch (way) {
    case Way::Enter:  // with the focus in the image box: no push button has it
      dlg.m_editImage->setFocus();
      QTest::keyClick(dlg.m_editImage, Qt::Key_Return);
      break;
    case Way::Escape:
      QTest::keyClick(&dlg, Qt::Key_Escape);
      break;
    case Way::CloseBox: {
      // The window system's own close request, as Qt hands it to the window.
      QCloseEvent close;
      QSpontaneKeyEvent::setSpontaneous(&close);
      QApplication::sendEvent(dlg.windowHandle(), &close);
      break;
    }
  }
}

class ClosingWay : public Window, public ::testing::WithParamInterface<Way> {};

TEST_P(ClosingWay, DuringAJobAsksTheAbortQuestionAndOnlyYesCloses) {
  CTovraktoolDlg& dlg = Open();
  dlg.SetJobProcedure(&WaitingJob);
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == "working"; }));

  BoxSeen no;
  AnswerNextBox(QMessageBox::No, &no);
  AskToClose(dlg, GetParam());
  ASSERT_TRUE(QTest::qWaitFor([&] { return no.seen; }, 2000));
  EXPECT_EQ(no.title, "Alert");
  EXPECT_EQ(no.text, "FLASH in progress\nAbort?");
  QTest::qWait(100);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(g_bAbortRequested.load(), 0);
  EXPECT_EQ(g_bJobRunning.load(), 1);

  BoxSeen yes;
  AnswerNextBox(QMessageBox::Yes, &yes);
  AskToClose(dlg, GetParam());
  ASSERT_TRUE(QTest::qWaitFor([&] { return yes.seen && !dlg.isVisible(); }, 3000));
  EXPECT_TRUE(dlg.EndJob());
  EXPECT_TRUE(g_abortSeen);
}

TEST_P(ClosingWay, WithNoJobClosesAtOnce) {
  for (bool after_job : {false, true}) {
    SCOPED_TRACE(after_job ? "after a job" : "before a job");
    CTovraktoolDlg* opened = OpenBeforeOrAfterAJob(after_job);
    ASSERT_NE(opened, nullptr);
    CTovraktoolDlg& dlg = *opened;
    BoxSeen box;
    AnswerNextBox(QMessageBox::No, &box);
    AskToClose(dlg, GetParam());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, 2000));
    EXPECT_FALSE(box.seen);
    for (QTimer* timer : qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) delete timer;
    EXPECT_TRUE(dlg.EndJob());
    m_dlg.reset();
  }
}

std::string WayName(const ::testing::TestParamInfo<Way>& info) {
  switch (info.param) {
    case Way::Enter:
      return "Enter";
    case Way::Escape:
      return "Escape";
    case Way::CloseBox:
      break;
  }
  return "CloseBox";
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingWay,
                         ::testing::Values(Way::Enter, Way::Escape, Way::CloseBox), WayName);

TEST_F(Window, TheDesktopEndingTheProgramClosesAtOnceThenTheEndStopsTheJob) {
  CTovraktoolDlg& dlg = Open();
  dlg.SetJobProcedure(&WaitingJob);
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == "working"; }));
  BoxSeen box;
  AnswerNextBox(QMessageBox::No, &box);
  // What the application does to each of its windows when the session ends.
  dlg.windowHandle()->close();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_FALSE(box.seen);
  EXPECT_EQ(g_bAbortRequested.load(), 0);  // no abort at the close itself
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(dlg.EndJob());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_TRUE(g_abortSeen);
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "working");  // the job's last line went nowhere
}

TEST_F(Window, AfterBeginTheFocusIsOnExitAndStrayKeysEndNothing) {
  CTovraktoolDlg& dlg = Open();
  dlg.SetJobProcedure(&WaitingJob);
  dlg.m_cboPort->setEditText("COM3");
  for (bool by_keyboard : {false, true}) {
    SCOPED_TRACE(by_keyboard ? "BEGIN by keyboard" : "BEGIN by mouse");
    if (by_keyboard) {
      m_dlg.reset();
      ResetJobState();
      CTovraktoolDlg& again = Open();
      again.SetJobProcedure(&WaitingJob);
      again.m_cboPort->setEditText("COM3");
      again.m_btnBegin->setFocus();
      QTest::keyClick(again.m_btnBegin, Qt::Key_Return);
    } else {
      QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
    }
    CTovraktoolDlg& window = *m_dlg;
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.m_richLog->toPlainText() == "working"; }));
    EXPECT_EQ(QApplication::focusWidget(), window.m_btnExit);
    QTest::keyClicks(QApplication::focusWidget(), "x7");
    EXPECT_EQ(window.m_cboPort->currentText(), "COM3");

    // Enter now clicks EXIT, which asks; Enter in the question keeps the job.
    BoxSeen box;
    AnswerNextBoxByKey(Qt::Key_Return, &box);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box.seen; }, 2000));
    EXPECT_EQ(box.text, "FLASH in progress\nAbort?");
    QTest::qWait(100);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(g_bAbortRequested.load(), 0);
    EXPECT_EQ(g_bJobRunning.load(), 1);
    window.reject();
    EXPECT_TRUE(window.EndJob());
  }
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

// F1 opens the kit maker's guide where it lies beside the program, else the program's own
// manual; Shift+F1 opens nothing.
TEST_F(Window, F1OpensTheGuideBesideTheProgramElseTheManual) {
  CTovraktoolDlg& dlg = Open();
  std::vector<QUrl> opened;
  SetUrlOpener([&](const QUrl& url) { opened.push_back(url); });
  QTest::keyClick(&dlg, Qt::Key_F1);
  EXPECT_TRUE(opened.empty());

  const QString manual = QCoreApplication::applicationDirPath() + "/" + tovrak::dialog::HELP_MANUAL;
  const QString guide = QCoreApplication::applicationDirPath() + "/ConstructionGuide.pdf";
  ASSERT_TRUE(QFile(manual).open(QIODevice::WriteOnly));
  QTest::keyClick(&dlg, Qt::Key_F1);
  ASSERT_TRUE(QFile(guide).open(QIODevice::WriteOnly));
  QTest::keyClick(&dlg, Qt::Key_F1, Qt::ShiftModifier);
  QTest::keyClick(&dlg, Qt::Key_F1);
  QFile::remove(guide);
  QFile::remove(manual);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QDir::cleanPath(manual)));
  EXPECT_EQ(opened[1], QUrl::fromLocalFile(QDir::cleanPath(guide)));
}

// ---- Log view -------------------------------------------------------------------------------

// Runs `calls` on a worker thread as a job would, while the window's thread stands still
// and serves nothing; true when they returned within a bound far beyond what they need
// (a view that waited for the window would hold them there). The window's thread serves
// them afterwards in any case, so that a view that waits cannot hang the test.
template <typename Calls>
bool ReturnWhileTheWindowStandsStill(Calls calls) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    calls();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool returned = done;
  if (!returned) (void)QTest::qWaitFor([&] { return done.load(); }, 30000);
  worker.join();
  return returned;
}

// One log call of a job, applied to `edit` as a view that waits for the window does.
struct LogCall {
  bool replace;
  const char* text;
};

void ApplyAsAWaitingView(QPlainTextEdit& edit, const LogCall& call) {
  if (call.replace) {
    edit.setPlainText(QString::fromUtf8(call.text));
    return;
  }
  QTextCursor cursor = edit.textCursor();
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(QString::fromUtf8(call.text));
  edit.setTextCursor(cursor);
}

void Make(const LogCall& call) {
  if (call.replace)
    ViewReplace(call.text);
  else
    ViewAppend(call.text);
}

// Whether the window's thread serves each call as it comes or only once all of them
// were made, the view ends as a view that waits would: the same text, the caret at the
// same place, the texts taken as plain text.
TEST_F(Window, LogCallsFromTheWorkerEndAsAViewThatWaitsWouldShowThem) {
  struct Case {
    const char* name;
    std::vector<LogCall> calls;
  };
  const Case cases[] = {
      {"replace, then append", {{true, "first <b>bold</b> &amp;\n"}, {false, "second\n"}}},
      {"appends in a row", {{false, "a"}, {false, "b\n"}, {false, "c"}}},
      {"append, then replace", {{false, "lost"}, {true, "kept"}}},
      {"a replace drops the appends before it",
       {{true, "1%"}, {false, " x"}, {true, "2%"}, {false, "\ndone"}, {false, "\n"}}},
      {"an empty append moves the caret", {{true, "text"}, {false, ""}}},
      {"replace only", {{true, "only this"}}},
      {"an empty replace", {{true, ""}}},
      {"a character split between appends",
       {{true, "\xC3\xA4 "}, {false, "\xC3"}, {false, "\xBC"}}},
  };
  CTovraktoolDlg& dlg = Open();
  BindView(static_cast<FrontEnd*>(&dlg));
  QPlainTextEdit waiting;
  for (const Case& c : cases) {
    for (const bool standing_still : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (standing_still ? ", window standing still"
                                                         : ", window serving each call"));
      for (QPlainTextEdit* edit : {dlg.m_richLog, &waiting}) {
        edit->setPlainText("before\n");
        edit->moveCursor(QTextCursor::Start);
      }
      for (const LogCall& call : c.calls) ApplyAsAWaitingView(waiting, call);
      if (standing_still) {
        EXPECT_TRUE(ReturnWhileTheWindowStandsStill([&] {
          for (const LogCall& call : c.calls) Make(call);
        }));
      } else {
        for (const LogCall& call : c.calls) {
          EXPECT_TRUE(ReturnWhileTheWindowStandsStill([&] { Make(call); }));
          QCoreApplication::processEvents();
        }
      }
      QCoreApplication::processEvents();
      EXPECT_EQ(dlg.m_richLog->toPlainText(), waiting.toPlainText());
      EXPECT_EQ(dlg.m_richLog->textCursor().position(), waiting.textCursor().position());
    }
  }
}

// A stand-in job that reports as the page loop does, far faster than a window draws:
// thousands of texts, each replacing the one before, then its last line.
constexpr int FLOOD_TEXTS = 5000;
std::atomic<bool> g_floodGo{false};
std::atomic<bool> g_floodDone{false};

QString FloodText(int n) { return QString("Flashing %1 of %2\n").arg(n).arg(FLOOD_TEXTS); }

unsigned FloodingJob(void* front_end) {
  BindView(front_end);  // no erase frame: the end of the job gives BEGIN back
  ++g_jobStarts;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!g_floodGo && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  for (int n = 1; n <= FLOOD_TEXTS; ++n) ViewReplace(FloodText(n).toStdString());
  ViewAppend("done\n");
  g_floodDone = true;
  g_bJobRunning.store(0);
  return 0;
}

// Calls `reaction` whenever the watched widget becomes enabled.
class EnabledWatch final : public QObject {
 public:
  EnabledWatch(QWidget& widget, std::function<void()> reaction)
      : m_widget(widget), m_reaction(std::move(reaction)) {
    m_widget.installEventFilter(this);
  }
  ~EnabledWatch() override { m_widget.removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &m_widget && event->type() == QEvent::EnabledChange && m_widget.isEnabled())
      m_reaction();
    return false;
  }

 private:
  QWidget& m_widget;
  std::function<void()> m_reaction;
};

// The job's calls return while the window's thread serves nothing; what the window then
// draws is the last text, once rather than once a call, and it stands in the view
// before the window reacts to the end of the job.
TEST_F(Window, AJobsFloodOfTextsNeverWaitsForTheWindowAndItsLastTextShowsBeforeItsEnd) {
  g_floodGo = false;
  g_floodDone = false;
  CTovraktoolDlg& dlg = Open();
  dlg.SetJobProcedure(&FloodingJob);
  int changes = 0;
  QObject::connect(dlg.m_richLog, &QPlainTextEdit::textChanged, dlg.m_richLog, [&] { ++changes; });
  QString shown_at_end;
  bool ended = false;
  // BROWSE is the first control the end of the job gives back.
  EnabledWatch watch(*dlg.m_btnBrowse, [&] {
    ended = true;
    shown_at_end = dlg.m_richLog->toPlainText();
  });
  QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
  ASSERT_FALSE(dlg.m_btnBrowse->isEnabled());
  changes = 0;

  g_floodGo = true;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!g_floodDone && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // A view that waits is released by closing the window (TearDown).
  ASSERT_TRUE(g_floodDone) << "the job's log calls waited for the window's thread";
  EXPECT_EQ(changes, 0);  // nothing drawn while the window served nothing

  ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 30000));
  const QString last = FloodText(FLOOD_TEXTS) + "done\n";
  EXPECT_EQ(shown_at_end, last);
  EXPECT_EQ(dlg.m_richLog->toPlainText(), last);
  EXPECT_TRUE(dlg.m_btnBegin->isEnabled());
  EXPECT_LE(changes, 4) << "the superseded texts were drawn";
}

// Once the window has closed the view drops what is still pending and later calls do
// nothing; a window destroyed with a drain still queued for its view touches nothing
// destroyed when the events are served.
TEST_F(Window, ClosingTheViewDropsWhatIsPendingAndLaterCallsDoNothing) {
  CTovraktoolDlg& dlg = Open();
  BindView(static_cast<FrontEnd*>(&dlg));
  dlg.m_richLog->setPlainText("shown");
  EXPECT_TRUE(ReturnWhileTheWindowStandsStill([] {
    ViewReplace("pending");
    ViewAppend(" too");
  }));
  dlg.reject();
  QCoreApplication::processEvents();  // the queued drain finds the view closed
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "shown");

  EXPECT_TRUE(ReturnWhileTheWindowStandsStill([] { ViewReplace("late"); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(dlg.m_richLog->toPlainText(), "shown");

  m_dlg.reset();
  ResetJobState();
  CTovraktoolDlg& again = Open();
  BindView(static_cast<FrontEnd*>(&again));
  EXPECT_TRUE(ReturnWhileTheWindowStandsStill([] { ViewReplace("queued"); }));
  g_pLogView.store(nullptr);
  m_dlg.reset();
  QCoreApplication::processEvents();
}

}  // namespace
