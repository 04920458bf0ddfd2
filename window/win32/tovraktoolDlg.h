// The operator window on Windows: the dialog template IDD_TOVRAKTOOL_DIALOG with its
// port box, image box, BROWSE, BEGIN, EXIT and the rich edit log view the flashing
// job writes into. The decisions are those of window/rules/ (dialog_rules.h and the
// JobController); this file draws what they ask for and passes the dialog's events on.
//
// One window starts at most one job that reaches the kit's flash (BEGIN stays disabled
// after a job that sent its erase frame); the window is the job's FrontEnd.
#pragma once

#include <windows.h>
#include <shellapi.h>  // HDROP
#include <shobjidl.h>  // ITaskbarList3

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window/rules/dialog_rules.h"
#include "window/rules/job_controller.h"
#include "window/rules/progress_bar.h"
#include "engine/job_state.h"
#include "window/rules/window_state.h"

namespace tovrak::win32 {
// The file chooser's filter: description and pattern pairs, each ended by a zero byte,
// and a zero byte after the last.
inline constexpr char TXT_CHOOSER_FILTER[] = "RawProgramData\0*.rpd\0All files\0*.*\0";
// Room for the longest path the system takes (32767 UTF-16 units and the end).
inline constexpr DWORD CHOOSER_BUFFER_CHARS = 32768;
inline constexpr DWORD LONGEST_PATH_CHARS = 32768;
inline constexpr wchar_t RICH_EDIT_LIBRARY[] = L"RICHED20.DLL";  // "RichEdit20W", res/tovraktool.rc
}  // namespace tovrak::win32

// The log view: the job's calls, made on the worker thread, are carried out on the
// window's thread (SendMessage) and return once the text stands in the control, or a
// progress value in the dialog's bar. From Close() on they do nothing.
class CRichLogView final : public LogView {
 public:
  void Attach(HWND dialog, HWND edit);
  void Close() { m_closed.store(true); }
  bool Closed() const { return m_closed.load(); }
  void Append(std::string_view text) override;
  void Replace(std::string_view text) override;
  // Sends the value to the dialog's thread and waits as Append does.
  void Progress(const RunProgress& progress) override;
  // On the window's thread, for the message the calls send.
  void Carry(WPARAM operation, LPARAM text);

 private:
  void Send(WPARAM operation, std::string_view text);
  HWND m_dialog = nullptr;
  HWND m_edit = nullptr;
  DWORD m_ownerThread = 0;
  std::atomic<bool> m_closed{false};
};

// The taskbar button's progress (ITaskbarList3), taken once the system says the button
// exists; without one (a system or a desktop with no taskbar, as under Wine) it shows
// nothing and fails quietly. Window's thread only, COM initialised on it; Release()
// before the window goes.
class CTaskbarProgress {
 public:
  CTaskbarProgress() = default;
  ~CTaskbarProgress() { Release(); }
  CTaskbarProgress(const CTaskbarProgress&) = delete;
  CTaskbarProgress& operator=(const CTaskbarProgress&) = delete;
  // The button of `window` exists now: takes the taskbar, once, and shows `bar` on it.
  void Take(HWND window, const tovrak::dialog::BarView& bar);
  void Show(const tovrak::dialog::BarView& bar);
  void Release();

 private:
  HWND m_window = nullptr;
  ITaskbarList3* m_taskbar = nullptr;
};

class CTovraktoolDlg final : public FrontEnd, private tovrak::dialog::JobWindow {
 public:
  using JobProcedure = tovrak::dialog::JobController::JobProcedure;

  CTovraktoolDlg();
  ~CTovraktoolDlg();
  CTovraktoolDlg(const CTovraktoolDlg&) = delete;
  CTovraktoolDlg& operator=(const CTovraktoolDlg&) = delete;

  // The image box's text when the dialog opens (from the command line).
  void SetImageBoxText(std::string text) { m_imageAtStart = std::move(text); }

  // Runs the dialog modally; returns when it has closed.
  INT_PTR DoModal(HINSTANCE instance);

  LogView* GetLogView() override { return &m_logView; }

  // After the window has closed: JobController::EndJobOrEndProcess.
  void EndJobOrEndProcess() { m_controller.EndJobOrEndProcess(); }

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR OnMessage(UINT message, WPARAM wparam, LPARAM lparam);

  void OnInitDialog();
  void OnBrowse();
  void OnBegin();
  void OnKillfocusPort();
  void OnPortPicked();
  void OnHelp();
  // Files dropped from Explorer: the first one's path goes into the image box.
  void OnDropFiles(HDROP drop);
  void OnStrictTiming();      // the check item of the log view's menu and the system menu
  void CheckStrictTiming();   // the system menu's check mark as the pace stands
  void ShowLogMenu(LPARAM at);  // at: screen position, or -1 from the keyboard
  // "Check the connection" and "... and read a page" (JobController::OnCheckConnection)
  // at the end of `menu`, enabled when a job may start; EnableCheckConnection sets that
  // state again as the menu opens.
  void AppendCheckConnection(HMENU menu);
  void EnableCheckConnection(HMENU menu);
  void FillPortList();
  void FitLabels();
  void FitLogFont();
  // The icon of the caption and the task bar's small button, at the size of m_dpi.
  void SetSmallIcon();
  // Takes the controls' places and the client area's size as they stand now, in dialog
  // units, and the dialog's face at m_dpi: the layout every other DPI's is made from.
  void RememberLayout();
  // WM_DPICHANGED: the window takes `suggested` (screen pixels; when nullptr, it keeps
  // its top left corner and scales its size), the dialog's face is made for `dpi`, the
  // controls stand where RememberLayout's dialog units put them in that face, as the
  // template would at `dpi`, the labels and the log view are fitted again, and the
  // client area grows where the rectangle leaves it short of the layout.
  void OnDpiChanged(UINT dpi, const RECT* suggested);
  HWND ControlWindow(tovrak::dialog::Control control) const;
  // A progress value of the job, on the window's thread.
  void ShowProgress(const RunProgress& progress);
  // Draws m_bar in the bar and on the taskbar button, paused while the question is open.
  void DrawBar();

  // JobWindow: what the controller asks of the window.
  void ShowLog(std::string_view text) override;
  void SetFocus(tovrak::dialog::Control control) override;
  void Disable(tovrak::dialog::Control control) override;
  void Enable(tovrak::dialog::Control control) override;
  tovrak::dialog::AbortAnswer AskAbortQuestion() override;
  bool AskWriteAnyway(const std::string& question) override;
  void StandStill(std::chrono::milliseconds time) override;
  void ShowJobStart(RunKind kind) override;
  void ShowJobEnd(RunKind kind, unsigned job_result) override;
  // Every close ends the dialog with IDCANCEL.
  void Close(tovrak::dialog::CloseRequest request, tovrak::dialog::CloseCause cause) override;
  // Carries out the log calls the worker has sent (SendMessage) and waits in.
  void ServeJobCalls() override;
  // Posts WM_APP_JOB_ENDED, which calls JobController::OnJobEnded on the window's thread.
  void PostJobEnded() override;

  HWND m_hWnd = nullptr;
  HWND m_btnBrowse = nullptr;
  HWND m_btnBegin = nullptr;
  HWND m_chkVerify = nullptr;  // checked at every start
  HWND m_cboPort = nullptr;
  HWND m_richLog = nullptr;
  HWND m_editImage = nullptr;
  HWND m_btnExit = nullptr;
  HWND m_barProgress = nullptr;
  HICON m_hIcon = nullptr;
  HICON m_hSmallIcon = nullptr;
  HFONT m_logFont = nullptr;  // a smaller face for the log view, when its texts need one
  // The layout: each control's place and size in dialog units (the port box's with its
  // dropped list), the client area's size in dialog units, and the dialog's face at
  // m_layoutDpi.
  struct PlacedControl {
    HWND control;
    RECT box;  // left, top, then the width in `right` and the height in `bottom`
  };
  std::vector<PlacedControl> m_layout;
  SIZE m_layoutClient{};
  LOGFONTW m_layoutFace{};
  UINT m_layoutDpi = 0;
  UINT m_dpi = 0;               // what the window is drawn at now
  HFONT m_dialogFont = nullptr;  // the dialog's face at m_dpi, once the DPI changed
  std::vector<tovrak::dialog::PortEntry> m_portEntries;
  std::string m_imageAtStart;
  CRichLogView m_logView;
  tovrak::dialog::BarView m_bar;  // what the bar shows, the question aside
  bool m_asking = false;          // the abort question is open
  UINT m_taskbarButtonCreated = 0;  // the system's message that the button exists
  CTaskbarProgress m_taskbar;
  tovrak::dialog::JobController m_controller;
};
