// tovraktool on Windows: the application shell around the main dialog.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "engine/platform/console.h"
#include "engine/platform/process.h"
#include "res/resource.h"
#include "window/rules/start_arguments.h"
#include "window/win32/tovraktoolDlg.h"

namespace {

// The rich edit library provides the log view's window class; it stays loaded for
// the life of the process.
void InitRichEdit() { (void)LoadLibraryW(tovrak::win32::RICH_EDIT_LIBRARY); }

// The common controls library provides the progress bar's window class.
void InitProgressBar() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  (void)InitCommonControlsEx(&controls);
}

// The arguments after the program's name, in UTF-8 as the dialog's controls take them.
std::vector<std::string> StartArgumentsOfProcess() {
  std::vector<std::string> args = platform::ProgramArguments(__argc, __argv);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  const tovrak::dialog::StartArguments start =
      tovrak::dialog::ParseStartArguments(StartArgumentsOfProcess());
  if (start.action != tovrak::dialog::StartAction::OpenWindow) {
    // A program of the window subsystem has no console of its own: the text goes to the
    // console it was started from, or to where its output was sent.
    (void)AttachConsole(ATTACH_PARENT_PROCESS);
    platform::WriteAll(platform::OutputStream::Out, tovrak::dialog::StartOutput(start.action));
    return 0;
  }
  const platform::RunningMark running;  // the installer waits while it lives
  InitRichEdit();
  InitProgressBar();
  // COM for the window's thread: the log view's name for screen readers is set through
  // it, and the taskbar button's progress.
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  CTovraktoolDlg dlg;
  if (start.image) dlg.SetImageBoxText(*start.image);
  (void)dlg.DoModal(instance);
  // The window is gone; a job it started is asked to stop so that the bridge leaves
  // flash mode. The window object (and its log view) and the job state must outlive
  // the worker: a job still inside a serial exchange after the bound ends with the
  // process, here, before any of them is destroyed.
  dlg.EndJobOrEndProcess();
  if (com) CoUninitialize();
  return 0;
}
