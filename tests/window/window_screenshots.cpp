// Renders the window to PNG in three states for the README: fresh, flashing, done.
// Usage: window_screenshots OUTPUT_FOLDER  (a real job against the simulated bridge,
// in real time: about a minute).
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/job_state.h"
#include "tests/support/support.h"
#include "tovraktoolDlg.h"

using namespace tovrak;

namespace {

constexpr char IMAGE[] = "cyclone3-b-padded.rpd";
constexpr double FLASHING_SHOT_PERCENT = 40.0;
constexpr int JOB_LIMIT_MS = 180000;

bool Save(QWidget& window, const std::filesystem::path& file) {
  const bool saved = window.grab().save(QString::fromStdString(file.string()), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
  return saved;
}

double ShownPercent(const QString& text) {
  static const QRegularExpression percent(QStringLiteral("^Flashing +([0-9.]+)%"));
  const QRegularExpressionMatch match = percent.match(text);
  return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const auto image = tovrak_test::RealFixture(IMAGE);
  if (!image) {
    std::fprintf(stderr, "%s is missing from the fixtures folder\n", IMAGE);
    return 1;
  }
  tovrak_test::TempDir scratch;
  std::filesystem::current_path(scratch.Path());  // the settings file goes there
  auto sim = tovrak_test::SimProcess::Start(scratch.Path(), {"--baud-timing"});
  if (!sim) {
    std::fprintf(stderr, "tovrak-bridge-sim did not start\n");
    return 1;
  }

  CTovraktoolDlg dlg;
  dlg.show();
  QApplication::setActiveWindow(&dlg);
  (void)QTest::qWaitForWindowActive(&dlg);
  bool ok = Save(dlg, out / "window-fresh.png");

  dlg.m_cboPort->setFocus();
  dlg.m_cboPort->setEditText(QString::fromStdString(sim->PortPath()));
  dlg.m_editImage->setFocus();  // the port box loses the focus: the choice is stored
  dlg.m_editImage->setText(QString::fromStdString(image->string()));
  dlg.m_btnBegin->click();
  ok = QTest::qWaitFor(
           [&] { return ShownPercent(dlg.m_richLog->toPlainText()) >= FLASHING_SHOT_PERCENT; },
           JOB_LIMIT_MS) &&
       Save(dlg, out / "window-flashing.png") && ok;
  ok = QTest::qWaitFor([] { return g_bJobRunning.load() == 0; }, JOB_LIMIT_MS) &&
       Save(dlg, out / "window-done.png") && ok;
  dlg.reject();
  (void)dlg.EndJob();
  return ok ? 0 : 1;
}
