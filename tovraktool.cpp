#include "tovraktool.h"

#include <QIcon>
#include <QString>

#include "engine/constants.h"
#include "tovraktoolDlg.h"

CTovraktoolApp::CTovraktoolApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QString::fromLatin1(DLG_CAPTION));
  setApplicationVersion(QString::fromLatin1(TOVRAK_VERSION));
  setDesktopFileName(QStringLiteral("tovraktool"));
  setWindowIcon(QIcon(QStringLiteral(":/res/tovraktool.png")));
}

bool CTovraktoolApp::InitInstance() {
  CTovraktoolDlg dlg;
  (void)dlg.exec();
  // The window is gone; a job it started is asked to stop so that the bridge leaves
  // flash mode. The window object (and its log view) outlives the worker: should the
  // job not end within the bound, the destructor ends the process before it returns.
  (void)dlg.EndJob();
  return false;
}

int main(int argc, char** argv) {
  CTovraktoolApp app(argc, argv);
  (void)app.InitInstance();
  return 0;
}
