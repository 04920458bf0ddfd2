// Renders the window to PNG for the README: fresh, the port list with an adapter
// described, the question before a text file is written, flashing, the abort question
// during the job, the check, done.
// Usage: window_screenshots OUTPUT_FOLDER  (a real job against the simulated bridge,
// in real time: about two minutes).
//
// Everything the pictures show lies in one neutral folder, <temp>/tovraktool-demo:
// the image (a link to the real one in the fixtures folder) and the bridge's port
// (the simulator's link to its pty). The adapter in the port list is a listed one,
// as the system would describe a common USB serial adapter.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "engine/job_state.h"
#include "tests/support/support.h"
#include "window/qt/tovraktoolDlg.h"

using namespace tovrak;

namespace {

namespace fs = std::filesystem;

constexpr char IMAGE[] = "cyclone3-b-padded.rpd";
constexpr char DEMO_FOLDER[] = "tovraktool-demo";
constexpr char DEMO_IMAGE[] = "kit.rpd";
constexpr char DEMO_TEXT_FILE[] = "notes.txt";
constexpr char DEMO_PORT[] = "bridge";
constexpr double FLASHING_SHOT_PERCENT = 40.0;
constexpr double QUESTION_SHOT_PERCENT = 60.0;
constexpr double CHECK_SHOT_PERCENT = 50.0;
constexpr int JOB_LIMIT_MS = 180000;

bool Save(const QPixmap& picture, const fs::path& file) {
  const bool saved = picture.save(QString::fromStdString(file.string()), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
  return saved;
}

// The window with another top-level window (a dropped list, a question) drawn over it
// where the screen shows it.
QPixmap WithOnTop(QWidget& window, QWidget& on_top) {
  QPixmap picture = window.grab();
  QPainter painter(&picture);
  painter.drawPixmap(on_top.mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)),
                     on_top.grab());
  return picture;
}

// The percent of a progress text of `phase` ("Flashing", "Verifying"); -1 for another text.
double ShownPercent(const QString& text, const QString& phase = QStringLiteral("Flashing")) {
  const QRegularExpression percent("^" + phase + " +([0-9.]+)%");
  const QRegularExpressionMatch match = percent.match(text);
  return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
}

platform::SerialDeviceInfo DescribedAdapter() {
  platform::SerialDeviceInfo adapter;
  adapter.path = "/dev/ttyUSB0";
  adapter.vendor_id = "0403";
  adapter.product_id = "6001";
  adapter.manufacturer = "FTDI";
  adapter.product = "FT232R USB UART";
  adapter.serial_number = "A50285BI";
  return adapter;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  const auto image = tovrak_test::RealFixture(IMAGE);
  if (!image) {
    std::fprintf(stderr, "%s is missing from the fixtures folder\n", IMAGE);
    return 1;
  }
  std::error_code error;
  const fs::path demo = fs::temp_directory_path() / DEMO_FOLDER;
  fs::remove_all(demo, error);
  fs::create_directories(demo / "state");
  fs::create_symlink(*image, demo / DEMO_IMAGE, error);
  if (error) {
    std::fprintf(stderr, "cannot link the image into %s: %s\n", demo.c_str(), error.message().c_str());
    return 1;
  }
  fs::current_path(demo);  // the settings file goes there
  const std::string port = (demo / DEMO_PORT).string();
  auto sim = tovrak_test::SimProcess::Start(demo / "state", {"--baud-timing", "--link", port});
  if (!sim) {
    std::fprintf(stderr, "tovrak-bridge-sim did not start\n");
    return 1;
  }
  SetPortLister([] { return std::vector<platform::SerialDeviceInfo>{DescribedAdapter()}; });

  CTovraktoolDlg dlg;
  dlg.show();
  QApplication::setActiveWindow(&dlg);
  (void)QTest::qWaitForWindowActive(&dlg);
  bool ok = Save(dlg.grab(), out / "window-fresh.png");

  dlg.m_cboPort->showPopup();
  QWidget* list = dlg.m_cboPort->view()->window();
  (void)QTest::qWaitForWindowExposed(list);
  dlg.m_cboPort->view()->setCurrentIndex(dlg.m_cboPort->model()->index(0, 0));
  ok = Save(WithOnTop(dlg, *list), out / "window-ports.png") && ok;
  dlg.m_cboPort->hidePopup();

  dlg.m_cboPort->setFocus();
  dlg.m_cboPort->setEditText(QString::fromStdString(port));
  dlg.m_editImage->setFocus();  // the port box loses the focus: the choice is stored

  // BEGIN with a text file asks before anything is written; pictured, then answered No.
  std::ofstream(demo / DEMO_TEXT_FILE) << "Build notes\n";
  dlg.m_editImage->setText(QString::fromStdString((demo / DEMO_TEXT_FILE).string()));
  bool image_asked = false;
  QTimer image_answer;
  QObject::connect(&image_answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    image_answer.stop();
    image_asked = Save(WithOnTop(dlg, *box), out / "window-image-question.png");
    box->button(QMessageBox::No)->click();
  });
  image_answer.start(50);
  dlg.m_btnBegin->click();
  ok = image_asked && ok;

  dlg.m_editImage->setText(QString::fromStdString((demo / DEMO_IMAGE).string()));
  dlg.m_btnBegin->click();
  ok = QTest::qWaitFor(
           [&] { return ShownPercent(dlg.m_richLog->toPlainText()) >= FLASHING_SHOT_PERCENT; },
           JOB_LIMIT_MS) &&
       Save(dlg.grab(), out / "window-flashing.png") && ok;

  // The question EXIT asks while the job runs, pictured and then answered No.
  ok = QTest::qWaitFor(
           [&] { return ShownPercent(dlg.m_richLog->toPlainText()) >= QUESTION_SHOT_PERCENT; },
           JOB_LIMIT_MS) && ok;
  bool asked = false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    answer.stop();
    asked = Save(WithOnTop(dlg, *box), out / "window-question.png");
    box->button(QMessageBox::No)->click();
  });
  answer.start(50);
  dlg.m_btnExit->click();
  ok = asked && ok;

  // The check of VERIFY, after the last page.
  ok = QTest::qWaitFor(
           [&] {
             return ShownPercent(dlg.m_richLog->toPlainText(), "Verifying") >= CHECK_SHOT_PERCENT;
           },
           JOB_LIMIT_MS) &&
       Save(dlg.grab(), out / "window-verifying.png") && ok;

  // The job's last texts reach the view on this thread, once its worker has ended.
  const bool ended =
      QTest::qWaitFor([] { return g_bJobRunning.load() == 0; }, JOB_LIMIT_MS) && dlg.EndJob();
  QCoreApplication::processEvents();
  ok = ended && Save(dlg.grab(), out / "window-done.png") && ok;
  dlg.reject();
  (void)dlg.EndJob();
  SetPortLister({});
  fs::current_path(out);
  sim->Stop();
  fs::remove_all(demo, error);
  return ok ? 0 : 1;
}
