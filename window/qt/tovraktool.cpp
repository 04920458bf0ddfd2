#include "window/qt/tovraktool.h"

#include <QIcon>
#include <QString>

#include "engine/constants.h"
#include "engine/platform/process.h"
#include "window/qt/tovraktoolDlg.h"

using namespace tovrak;

CTovraktoolApp::CTovraktoolApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QString::fromLatin1(tovrak::dialog::DLG_CAPTION));
  setApplicationVersion(QString::fromLatin1(TOVRAK_VERSION));
  setDesktopFileName(QStringLiteral("tovraktool"));
  setWindowIcon(QIcon(QStringLiteral(":/res/tovraktool.png")));
}

bool CTovraktoolApp::InitInstance() {
  CTovraktoolDlg dlg;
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
  CTovraktoolApp app(argc, argv);
  (void)app.InitInstance();
  return 0;
}
