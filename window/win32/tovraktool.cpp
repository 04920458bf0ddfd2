// tovraktool on Windows: the application shell around the main dialog.
#include <windows.h>

#include "engine/platform/process.h"
#include "res/resource.h"
#include "window/win32/tovraktoolDlg.h"

namespace {

// The rich edit library provides the log view's window class; it stays loaded for
// the life of the process.
void InitRichEdit() { (void)LoadLibraryW(tovrak::win32::RICH_EDIT_LIBRARY); }

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  const platform::RunningMark running;  // the installer waits while it lives
  InitRichEdit();
  CTovraktoolDlg dlg;
  (void)dlg.DoModal(instance);
  // The window is gone; a job it started is asked to stop so that the bridge leaves
  // flash mode. The window object (and its log view) and the job state must outlive
  // the worker: a job still inside a serial exchange after the bound ends with the
  // process, here, before any of them is destroyed.
  dlg.EndJobOrEndProcess();
  return 0;
}
