#include "window/qt/tovraktool.h"

#include <QFile>
#include <QIcon>
#include <QLineEdit>
#include <QString>
#include <QtGlobal>

#include <vector>

#include "engine/constants.h"
#include "engine/platform/console.h"
#include "engine/platform/process.h"
#include "window/qt/tovraktoolDlg.h"
#include "window/rules/start_arguments.h"

using namespace tovrak;
using tovrak::dialog::ParseStartArguments;
using tovrak::dialog::StartAction;
using tovrak::dialog::StartArguments;

CTovraktoolApp::CTovraktoolApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QString::fromLatin1(tovrak::dialog::DLG_CAPTION));
  setApplicationVersion(QString::fromLatin1(TOVRAK_VERSION));
  setDesktopFileName(QStringLiteral("tovraktool"));
  setWindowIcon(QIcon(QStringLiteral(":/res/tovraktool.png")));
}

bool CTovraktoolApp::InitInstance(const std::optional<std::string>& image,
                                  const std::optional<std::string>& port) {
  CTovraktoolDlg dlg;
  if (image) dlg.m_editImage->setText(QFile::decodeName(QByteArray::fromStdString(*image)));
  if (port) dlg.ShowPortAtStart(*port);
  (void)dlg.exec();
  // The window is gone; a job it started is asked to stop so that the bridge leaves
  // flash mode. The window object (and its log view) and the job state must outlive
  // the worker: a job still inside a serial exchange after the bound ends with the
  // process, here, before any of them is destroyed.
  dlg.EndJobOrEndProcess();
  return false;
}

int main(int argc, char** argv) {
  platform::OpenStandardDescriptors();
  platform::IgnoreBrokenPipe();
  // Before the application object, which needs a display: printing needs none.
  const StartArguments early = ParseStartArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (early.action != StartAction::OpenWindow) {
    platform::WriteAll(platform::OutputStream::Out, dialog::StartOutput(early.action));
    return 0;
  }
  CTovraktoolApp app(argc, argv);  // takes Qt's own options (-platform, -style) out of argv
  const StartArguments start = ParseStartArguments(std::vector<std::string>(argv + 1, argv + argc));
  const QByteArray port = qgetenv(PORT_ENVIRONMENT);
  (void)app.InitInstance(start.image, port.isEmpty() ? std::nullopt
                                                     : std::optional<std::string>(port.toStdString()));
  return 0;
}
