#include "window/win32/tovraktoolDlg.h"

#include <commdlg.h>
// The GUIDs of the accessibility annotations are defined here, so that nothing links
// oleacc.dll: the annotation service is found through COM at run time.
#include <initguid.h>
#include <oleacc.h>
#include <dbt.h>
#include <commctrl.h>
#include <richedit.h>
#include <shellapi.h>
#include <windowsx.h>

#include <climits>

#include "engine/platform/devices.h"
#include "engine/platform/win32/wide_text.h"
#include "res/resource.h"
#include "settings/tovraktoolSettings.h"
#include "window/win32/dpi.h"

namespace dlg = tovrak::dialog;
using namespace tovrak::win32;
using platform::win32::Utf16;
using platform::win32::Utf8;

namespace {

// The log view's request, sent from the worker to the window's thread.
constexpr UINT WM_APP_LOG = WM_APP + 1;
// Sets the port box's edit field after the list closed (the box sets it itself first).
constexpr UINT WM_APP_PORT_PICKED = WM_APP + 2;
// The job has ended (posted from the worker).
constexpr UINT WM_APP_JOB_ENDED = WM_APP + 3;
// The log view's progress value, sent from the worker: lparam points at the RunProgress.
constexpr UINT WM_APP_PROGRESS = WM_APP + 4;
// The message the system sends a top-level window once its taskbar button exists.
constexpr wchar_t TASKBAR_BUTTON_CREATED[] = L"TaskbarButtonCreated";
// The commands of the log view's context menu and of the system menu (a system menu
// command keeps its low four bits clear and stays below 0xF000).
constexpr UINT IDM_STRICT_TIMING = 0x0110;
constexpr UINT IDM_COPY = 0x0120;
constexpr UINT IDM_CHECK_CONNECTION = 0x0130;
constexpr UINT IDM_CHECK_CONNECTION_PAGE = 0x0140;
constexpr char TXT_COPY[] = "&Copy";
constexpr UINT SYSTEM_COMMAND_MASK = 0xFFF0;
constexpr WPARAM LOG_APPEND = 0;
constexpr WPARAM LOG_REPLACE = 1;
// A dialog base unit holds 4 horizontal and 8 vertical dialog units.
constexpr LONG DIALOG_UNITS_PER_BASE_X = 4;
constexpr LONG DIALOG_UNITS_PER_BASE_Y = 8;
// Pixels between the log view's top edge and its first line, at 100 %.
constexpr LONG LOG_TOP_MARGIN = 1;

// Window texts in UTF-8, the program's texts; the controls hold UTF-16.
std::string WindowText(HWND window) {
  std::wstring text(std::size_t(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(std::size_t(GetWindowTextW(window, text.data(), int(text.size()))));
  return Utf8(text);
}

void SetText(HWND window, const std::string& text) { SetWindowTextW(window, Utf16(text).c_str()); }

// The log's texts end their lines with LF; an edit control wants CR LF.
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The port name behind a text of the port box: the entry's name when the text is an
// entry's label (as the list put it there), else the text as typed.
std::string NameForText(const std::vector<dlg::PortEntry>& entries, const std::string& text) {
  for (const dlg::PortEntry& entry : entries)
    if (entry.label == text) return entry.name;
  return text;
}

// The folder of the running program, ending in "\"; it may lie deeper than MAX_PATH.
std::string ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  while ((length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()))) >= path.size() &&
         path.size() < LONGEST_PATH_CHARS)
    path.resize(path.size() * 2);
  if (length == 0 || length >= path.size()) return {};
  const std::string folder = Utf8(std::wstring_view(path.data(), length));
  const std::size_t slash = folder.find_last_of('\\');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

std::string CurrentFolder() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  std::wstring path(needed, L'\0');
  const DWORD length = needed > 0 ? GetCurrentDirectoryW(needed, path.data()) : 0;
  return length > 0 && length < needed ? Utf8(std::wstring_view(path.data(), length))
                                       : std::string(".");
}

// The open-file dialog for the image: the chosen path, or "file error" when the
// operator cancels or the dialog fails. Any name may be given, an existing file or
// not: the job reports what it cannot open.
std::string ChooseImageFile(HWND owner, const std::string& initial_folder) {
  std::wstring file = Utf16(dlg::TXT_CHOOSER_NAME);
  file.resize(CHOOSER_BUFFER_CHARS, L'\0');
  // The filter's pairs are ended by zero bytes, which a text conversion keeps.
  const std::wstring filter = Utf16(std::string_view(TXT_CHOOSER_FILTER, sizeof TXT_CHOOSER_FILTER));
  const std::wstring folder = Utf16(initial_folder);
  const std::wstring title = Utf16(dlg::TXT_CHOOSER_TITLE);
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = filter.c_str();
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = DWORD(file.size());
  dialog.lpstrInitialDir = folder.c_str();
  dialog.lpstrTitle = title.c_str();
  dialog.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER | OFN_ENABLESIZING;
  if (!GetOpenFileNameW(&dialog)) return dlg::TXT_FILE_ERROR;
  return Utf8(file.c_str());
}

// The label boxes of the template were measured for a narrower face than some
// systems give "MS Shell Dlg": a label whose text does not fit its box keeps the
// box's right edge, next to the control it names, and grows to the left instead of
// breaking its text.
void FitLabel(HWND dialog, HWND label) {
  RECT box{};
  GetWindowRect(label, &box);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&box), 2);
  const std::wstring text = Utf16(dlg::WithoutMnemonic(WindowText(label)));  // as it shows
  const HDC context = GetDC(label);
  const HGDIOBJ previous =
      SelectObject(context, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
  SIZE needed{};
  GetTextExtentPoint32W(context, text.c_str(), int(text.size()), &needed);
  SelectObject(context, previous);
  ReleaseDC(label, context);
  if (needed.cx <= box.right - box.left) return;
  const LONG left = box.right - needed.cx > 0 ? box.right - needed.cx : 0;
  MoveWindow(label, left, box.top, box.right - left, box.bottom - box.top, FALSE);
}

// Screen readers name a control of a dialog by the label before it; the log view has
// none, so its name is set as an annotation. Nothing changes where the system offers
// no annotation service.
void NameForScreenReaders(HWND control, const wchar_t* name) {
  IAccPropServices* services = nullptr;
  if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IAccPropServices, reinterpret_cast<void**>(&services))))
    return;
  (void)services->SetHwndPropStr(control, DWORD(OBJID_CLIENT), DWORD(CHILDID_SELF),
                                 PROPID_ACC_NAME, name);
  services->Release();
}

// The rich edit control lays its lines out in its formatting rectangle, which by
// default some systems (Wine) take from the whole window, the vertical scroll bar
// included: the end of a long line then lies under the bar. The rectangle is set to the
// client area, which leaves the bar out, with an edge's width free on either side (the
// room FitLogFont measures the fixed lines against), at `dpi`. The log view's size
// changes only with the DPI, and the rectangle is set again then.
void KeepLogLinesBesideScrollBar(HWND log, UINT dpi) {
  RECT text{};
  GetClientRect(log, &text);
  const int side = MetricForDpi(SM_CXEDGE, dpi);
  text.left += side;
  text.right -= side;
  text.top += ScaleForDpi(LOG_TOP_MARGIN, DPI_AT_100_PERCENT, dpi);
  if (text.right <= text.left || text.bottom <= text.top) return;
  SendMessageW(log, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&text));
}

}  // namespace

// ---- The log view --------------------------------------------------------------------

void CRichLogView::Attach(HWND dialog, HWND edit) {
  m_dialog = dialog;
  m_edit = edit;
  m_ownerThread = GetCurrentThreadId();
}

void CRichLogView::Append(std::string_view text) { Send(LOG_APPEND, text); }

void CRichLogView::Replace(std::string_view text) { Send(LOG_REPLACE, text); }

void CRichLogView::Send(WPARAM operation, std::string_view text) {
  if (m_closed.load() || m_dialog == nullptr) return;
  const std::wstring converted = Utf16(WithCrLf(text));
  if (GetCurrentThreadId() == m_ownerThread) {
    Carry(operation, reinterpret_cast<LPARAM>(converted.c_str()));
    return;
  }
  // Waits while the window's thread is busy (EXIT's grace period, a message box); the
  // window's thread never waits for the worker while the dialog exists, except in a
  // loop that serves these messages.
  SendMessageW(m_dialog, WM_APP_LOG, operation, reinterpret_cast<LPARAM>(converted.c_str()));
}

void CRichLogView::Progress(const RunProgress& progress) {
  if (m_closed.load() || m_dialog == nullptr) return;
  // On the window's thread the message is handled at once, as the worker's is.
  SendMessageW(m_dialog, WM_APP_PROGRESS, 0, reinterpret_cast<LPARAM>(&progress));
}

void CRichLogView::Carry(WPARAM operation, LPARAM text) {
  if (m_closed.load()) return;
  const auto* chars = reinterpret_cast<const wchar_t*>(text);  // UTF-16, from Send()
  if (operation == LOG_REPLACE) {
    SetWindowTextW(m_edit, chars);
    return;
  }
  // A position past the end stands for the end: the control counts its own lines.
  SendMessageW(m_edit, EM_SETSEL, INT_MAX, INT_MAX);
  SendMessageW(m_edit, EM_REPLACESEL, FALSE, text);
  SendMessageW(m_edit, EM_SETSEL, INT_MAX, INT_MAX);
}

// ---- The taskbar button ----------------------------------------------------------------

void CTaskbarProgress::Take(HWND window, const dlg::BarView& bar) {
  if (!m_taskbar) {
    ITaskbarList3* taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ITaskbarList3, reinterpret_cast<void**>(&taskbar))))
      return;
    if (FAILED(taskbar->HrInit())) {
      taskbar->Release();
      return;
    }
    m_taskbar = taskbar;
  }
  m_window = window;
  Show(bar);
}

void CTaskbarProgress::Show(const dlg::BarView& bar) {
  if (!m_taskbar) return;
  TBPFLAG state = TBPF_NORMAL;
  switch (bar.state) {
    case dlg::BarState::Idle: state = TBPF_NOPROGRESS; break;
    case dlg::BarState::Normal:
    case dlg::BarState::Done: state = TBPF_NORMAL; break;
    case dlg::BarState::Paused:
    case dlg::BarState::Stopped: state = TBPF_PAUSED; break;
    case dlg::BarState::Failed: state = TBPF_ERROR; break;
  }
  // The value first: a state set before it shows the value before.
  if (state != TBPF_NOPROGRESS)
    (void)m_taskbar->SetProgressValue(m_window, ULONGLONG(bar.value), ULONGLONG(bar.maximum));
  (void)m_taskbar->SetProgressState(m_window, state);
}

void CTaskbarProgress::Release() {
  if (m_taskbar) m_taskbar->Release();
  m_taskbar = nullptr;
}

// ---- The window ----------------------------------------------------------------------

CTovraktoolDlg::CTovraktoolDlg() : m_controller(*this, *this) {}

CTovraktoolDlg::~CTovraktoolDlg() {
  m_logView.Close();
  m_controller.EndJobOrEndProcess();
  if (m_hSmallIcon) DestroyIcon(m_hSmallIcon);
  if (m_logFont) DeleteObject(m_logFont);
  if (m_dialogFont) DeleteObject(m_dialogFont);
}

INT_PTR CTovraktoolDlg::DoModal(HINSTANCE instance) {
  // A dialog of wide windows: every text its controls hold and give is UTF-16.
  return DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_TOVRAKTOOL_DIALOG), nullptr, &DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CTovraktoolDlg::DialogProc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CTovraktoolDlg*>(lparam);
    SetWindowLongPtrW(window, DWLP_USER, lparam);
    dialog->m_hWnd = window;
    dialog->OnInitDialog();
    return FALSE;  // the system sets no keyboard focus
  }
  auto* dialog = reinterpret_cast<CTovraktoolDlg*>(GetWindowLongPtrW(window, DWLP_USER));
  return dialog ? dialog->OnMessage(message, wparam, lparam) : FALSE;
}

INT_PTR CTovraktoolDlg::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      switch (id) {
        case IDC_BROWSE:
          if (code == BN_CLICKED) OnBrowse();
          return TRUE;
        case IDC_BEGIN:
          if (code == BN_CLICKED) OnBegin();
          return TRUE;
        case IDC_EXIT:
          if (code == BN_CLICKED) m_controller.OnCloseRequest(dlg::CloseRequest::ExitButton);
          return TRUE;
        case IDC_PORT:
          if (code == CBN_KILLFOCUS) OnKillfocusPort();
          if (code == CBN_SELENDOK) PostMessageW(m_hWnd, WM_APP_PORT_PICKED, 0, 0);
          return TRUE;
        case IDM_STRICT_TIMING:
          OnStrictTiming();
          return TRUE;
        case IDM_COPY:
          SendMessageA(m_richLog, WM_COPY, 0, 0);
          return TRUE;
        case IDM_CHECK_CONNECTION:
        case IDM_CHECK_CONNECTION_PAGE:
          m_controller.OnCheckConnection(id == IDM_CHECK_CONNECTION_PAGE);
          return TRUE;
        case IDOK:  // Enter while no push button has the focus
          m_controller.OnCloseRequest(dlg::CloseRequest::EnterKey);
          return TRUE;
        case IDCANCEL:  // Esc
          m_controller.OnCloseRequest(dlg::CloseRequest::EscapeKey);
          return TRUE;
        default:
          return FALSE;
      }
    }
    case WM_CLOSE:  // the close box, Close on the system menu
      m_controller.OnCloseRequest(dlg::CloseRequest::CloseBox);
      return TRUE;
    case WM_SYSCOMMAND:
      switch (wparam & SYSTEM_COMMAND_MASK) {
        case IDM_STRICT_TIMING:
          OnStrictTiming();
          return TRUE;
        case IDM_CHECK_CONNECTION:
        case IDM_CHECK_CONNECTION_PAGE:
          m_controller.OnCheckConnection((wparam & SYSTEM_COMMAND_MASK) == IDM_CHECK_CONNECTION_PAGE);
          return TRUE;
        default:
          return FALSE;
      }
    case WM_INITMENUPOPUP:  // the system menu's items as the next job finds them
      if (HIWORD(lparam)) EnableCheckConnection(reinterpret_cast<HMENU>(wparam));
      return FALSE;
    case WM_CONTEXTMENU:  // the log view has no menu of its own
      if (reinterpret_cast<HWND>(wparam) != m_richLog) return FALSE;
      ShowLogMenu(lparam);
      return TRUE;
    case WM_HELP:  // F1
      OnHelp();
      return TRUE;
    case WM_APP_LOG:
      m_logView.Carry(wparam, lparam);
      return TRUE;
    case WM_APP_PROGRESS:
      if (!m_logView.Closed()) ShowProgress(*reinterpret_cast<const RunProgress*>(lparam));
      return TRUE;
    case WM_DESTROY:  // COM ends after the dialog
      m_taskbar.Release();
      return FALSE;
    case WM_APP_PORT_PICKED:
      OnPortPicked();
      return TRUE;
    case WM_APP_JOB_ENDED:
      m_controller.OnJobEnded();
      return TRUE;
    case DPI_CHANGED_MESSAGE:
      OnDpiChanged(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
      return TRUE;
    case WM_DROPFILES:
      OnDropFiles(reinterpret_cast<HDROP>(wparam));
      return TRUE;
    case WM_DEVICECHANGE:
      // Adapters plugged in or pulled out: the list follows, the box's text stays.
      if (wparam == DBT_DEVNODES_CHANGED || wparam == DBT_DEVICEARRIVAL ||
          wparam == DBT_DEVICEREMOVECOMPLETE)
        FillPortList();
      return TRUE;
    case WM_ENDSESSION:
      // The desktop ends the program (logout, shutdown) once this returns: the window
      // closes, and the job is asked to stop and given a bounded time for its closing
      // sequence here.
      if (wparam) {
        m_controller.OnCloseRequest(dlg::CloseRequest::DesktopEnd);
        (void)m_controller.EndJob();
      }
      return TRUE;
    default:
      if (message == m_taskbarButtonCreated && m_taskbarButtonCreated != 0) {
        m_taskbar.Take(m_hWnd, m_asking ? dlg::BarWhileAsking(m_bar) : m_bar);
        return TRUE;
      }
      return FALSE;
  }
}

void CTovraktoolDlg::OnInitDialog() {
  m_btnBrowse = GetDlgItem(m_hWnd, IDC_BROWSE);
  m_btnBegin = GetDlgItem(m_hWnd, IDC_BEGIN);
  m_chkVerify = GetDlgItem(m_hWnd, IDC_VERIFY);
  SendMessageA(m_chkVerify, BM_SETCHECK, BST_CHECKED, 0);
  DragAcceptFiles(m_hWnd, TRUE);
  m_cboPort = GetDlgItem(m_hWnd, IDC_PORT);
  m_richLog = GetDlgItem(m_hWnd, IDC_LOG);
  m_editImage = GetDlgItem(m_hWnd, IDC_EDIT_IMAGE);
  m_btnExit = GetDlgItem(m_hWnd, IDC_EXIT);
  m_barProgress = GetDlgItem(m_hWnd, IDC_PROGRESS);
  m_logView.Attach(m_hWnd, m_richLog);
  NameForScreenReaders(m_richLog, Utf16(dlg::TXT_LOG_NAME).c_str());
  NameForScreenReaders(m_barProgress, Utf16(dlg::TXT_PROGRESS_NAME).c_str());
  m_taskbarButtonCreated = RegisterWindowMessageW(TASKBAR_BUTTON_CREATED);
  DrawBar();
  // The system laid the template out for the DPI the window opens at, in its face.
  m_dpi = DpiOfWindow(m_hWnd);
  LeaveDpiChangesToDialog(m_hWnd);
  FitLabels();

  m_hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
  SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SetSmallIcon();

  // The rich edit control takes no text limit of the window; its default is 32 KiB.
  SendMessageW(m_richLog, EM_EXLIMITTEXT, 0, LPARAM(-1));
  FitLogFont();
  KeepLogLinesBesideScrollBar(m_richLog, m_dpi);
  RememberLayout();

  const HMENU system_menu = GetSystemMenu(m_hWnd, FALSE);
  AppendMenuW(system_menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(system_menu, MF_STRING, IDM_STRICT_TIMING,
              Utf16(dlg::TXT_STRICT_TIMING_ITEM).c_str());
  CheckStrictTiming();
  AppendCheckConnection(system_menu);

  FillPortList();
  SendMessageW(m_cboPort, CB_SETCURSEL, WPARAM(-1), 0);
  // The box and the run start from the same name.
  SetText(m_cboPort,
          dlg::TakePortAtStart(platform::UsbSerialAdapters(platform::ListSerialDevices())));
  if (!m_imageAtStart.empty()) SetText(m_editImage, m_imageAtStart);
}

void CTovraktoolDlg::FitLabels() {
  FitLabel(m_hWnd, GetDlgItem(m_hWnd, IDC_STATIC_IMAGE));
  for (HWND child = GetWindow(m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    if (GetDlgCtrlID(child) == -1 || GetDlgCtrlID(child) == 0xFFFF) FitLabel(m_hWnd, child);
}

void CTovraktoolDlg::SetSmallIcon() {
  const HICON icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                 MetricForDpi(SM_CXSMICON, m_dpi), MetricForDpi(SM_CYSMICON, m_dpi), 0));
  SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon ? icon : m_hIcon));
  // The window holds the new one now.
  if (m_hSmallIcon) DestroyIcon(m_hSmallIcon);
  m_hSmallIcon = icon;
}

void CTovraktoolDlg::RememberLayout() {
  m_layout.clear();
  for (HWND child = GetWindow(m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT box{};
    GetWindowRect(child, &box);
    if (child == m_cboPort) {
      // A combo box's height is that of its dropped list and the box together. What the
      // message returns is not read: some systems (Wine) answer 0 for a success.
      RECT dropped = box;
      SendMessageW(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
      if (dropped.bottom > box.bottom) box.bottom = dropped.bottom;
    }
    MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&box), 2);
    m_layout.push_back({child, box});
  }
  RECT client{};
  GetClientRect(m_hWnd, &client);
  m_layoutClient = {client.right - client.left, client.bottom - client.top};
  // Pixels back to dialog units, through the base units the system laid the template
  // out with.
  RECT base{0, 0, DIALOG_UNITS_PER_BASE_X, DIALOG_UNITS_PER_BASE_Y};
  const HFONT face = reinterpret_cast<HFONT>(SendMessageW(m_hWnd, WM_GETFONT, 0, 0));
  const bool measured = face && GetObjectW(face, sizeof m_layoutFace, &m_layoutFace) != 0 &&
                        MapDialogRect(m_hWnd, &base) && base.right > 0 && base.bottom > 0;
  if (!measured) return;
  const auto units_x = [&base](LONG pixels) {
    return LONG(MulDiv(pixels, DIALOG_UNITS_PER_BASE_X, base.right));
  };
  const auto units_y = [&base](LONG pixels) {
    return LONG(MulDiv(pixels, DIALOG_UNITS_PER_BASE_Y, base.bottom));
  };
  // Each place and size on its own, as a template gives them.
  for (PlacedControl& placed : m_layout)
    placed.box = {units_x(placed.box.left), units_y(placed.box.top),
                  units_x(placed.box.right - placed.box.left),
                  units_y(placed.box.bottom - placed.box.top)};
  m_layoutClient = {units_x(m_layoutClient.cx), units_y(m_layoutClient.cy)};
  m_layoutDpi = m_dpi;
}

void CTovraktoolDlg::OnDpiChanged(UINT dpi, const RECT* suggested) {
  // Without a layout in dialog units (a face the system would not measure) the window
  // stays as the system left it.
  if (dpi == 0 || m_layoutDpi == 0) return;
  RECT frame{};
  if (suggested) {
    frame = *suggested;
  } else {
    GetWindowRect(m_hWnd, &frame);
    frame.right = frame.left + ScaleForDpi(frame.right - frame.left, m_dpi, dpi);
    frame.bottom = frame.top + ScaleForDpi(frame.bottom - frame.top, m_dpi, dpi);
  }
  LOGFONTW face = m_layoutFace;
  face.lfHeight = FaceHeightForDpi(face.lfHeight, m_layoutDpi, dpi);
  face.lfWidth = 0;
  const HFONT font = CreateFontIndirectW(&face);
  const SIZE base = font ? DialogBaseUnits(font) : SIZE{0, 0};
  if (base.cx <= 0 || base.cy <= 0) {
    if (font) DeleteObject(font);
    return;
  }
  m_dpi = dpi;
  const auto pixels_x = [&base](LONG units) {
    return LONG(MulDiv(units, base.cx, DIALOG_UNITS_PER_BASE_X));
  };
  const auto pixels_y = [&base](LONG units) {
    return LONG(MulDiv(units, base.cy, DIALOG_UNITS_PER_BASE_Y));
  };
  SetWindowPos(m_hWnd, nullptr, frame.left, frame.top, frame.right - frame.left,
               frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
  for (const PlacedControl& placed : m_layout) {
    SendMessageW(placed.control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    MoveWindow(placed.control, pixels_x(placed.box.left), pixels_y(placed.box.top),
               pixels_x(placed.box.right), pixels_y(placed.box.bottom), FALSE);
  }
  // No control holds the faces of the DPI before any more.
  if (m_dialogFont) DeleteObject(m_dialogFont);
  m_dialogFont = font;
  if (m_logFont) DeleteObject(m_logFont);
  m_logFont = nullptr;
  FitLabels();
  FitLogFont();
  KeepLogLinesBesideScrollBar(m_richLog, m_dpi);
  SetSmallIcon();
  RECT client{};
  GetClientRect(m_hWnd, &client);
  const LONG short_x = pixels_x(m_layoutClient.cx) - (client.right - client.left);
  const LONG short_y = pixels_y(m_layoutClient.cy) - (client.bottom - client.top);
  if (short_x > 0 || short_y > 0)
    SetWindowPos(m_hWnd, nullptr, 0, 0, frame.right - frame.left + (short_x > 0 ? short_x : 0),
                 frame.bottom - frame.top + (short_y > 0 ? short_y : 0),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CTovraktoolDlg::CheckStrictTiming() {
  CheckMenuItem(GetSystemMenu(m_hWnd, FALSE), IDM_STRICT_TIMING,
                MF_BYCOMMAND | (m_controller.StrictTiming() ? MF_CHECKED : MF_UNCHECKED));
}

void CTovraktoolDlg::OnStrictTiming() {
  m_controller.ToggleStrictTiming();
  CheckStrictTiming();
}

void CTovraktoolDlg::AppendCheckConnection(HMENU menu) {
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, IDM_CHECK_CONNECTION, Utf16(dlg::TXT_CHECK_CONNECTION_ITEM).c_str());
  AppendMenuW(menu, MF_STRING, IDM_CHECK_CONNECTION_PAGE,
              Utf16(dlg::TXT_CHECK_CONNECTION_PAGE_ITEM).c_str());
  EnableCheckConnection(menu);
}

void CTovraktoolDlg::EnableCheckConnection(HMENU menu) {
  const UINT state = MF_BYCOMMAND | (m_controller.CanStartJob() ? MF_ENABLED : MF_GRAYED);
  EnableMenuItem(menu, IDM_CHECK_CONNECTION, state);
  EnableMenuItem(menu, IDM_CHECK_CONNECTION_PAGE, state);
}

void CTovraktoolDlg::ShowLogMenu(LPARAM at) {
  POINT point{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
  if (at == LPARAM(-1)) {
    // From the keyboard (Shift+F10, the menu key): at the log view's top left corner.
    RECT box{};
    GetWindowRect(m_richLog, &box);
    point = {box.left, box.top};
  }
  const HMENU menu = CreatePopupMenu();
  if (!menu) return;
  AppendMenuW(menu, MF_STRING, IDM_COPY, Utf16(TXT_COPY).c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | (m_controller.StrictTiming() ? MF_CHECKED : MF_UNCHECKED),
              IDM_STRICT_TIMING, Utf16(dlg::TXT_STRICT_TIMING_ITEM).c_str());
  AppendCheckConnection(menu);
  // The choice comes as WM_COMMAND, as a button's would.
  TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, point.x, point.y, 0, m_hWnd,
                 nullptr);
  DestroyMenu(menu);
}

void CTovraktoolDlg::FitLogFont() {
  // The log view holds the longest of the job's fixed lines on one line; a face wider
  // than the one the template was made for is drawn a little smaller there.
  RECT client{};
  GetClientRect(m_richLog, &client);
  const LONG room = client.right - client.left - 2 * MetricForDpi(SM_CXEDGE, m_dpi);
  const HFONT font = reinterpret_cast<HFONT>(SendMessageW(m_richLog, WM_GETFONT, 0, 0));
  const HDC context = GetDC(m_richLog);
  const HGDIOBJ previous = SelectObject(context, font);
  LONG widest = 0;
  for (const std::string& line : dlg::FixedLogLines()) {
    SIZE size{};
    const std::wstring wide = Utf16(line);
    GetTextExtentPoint32W(context, wide.c_str(), int(wide.size()), &size);
    if (size.cx > widest) widest = size.cx;
  }
  SelectObject(context, previous);
  ReleaseDC(m_richLog, context);
  LOGFONTW face{};
  if (widest <= room || room <= 0 || !GetObjectW(font, sizeof face, &face)) return;
  face.lfHeight = LONG(face.lfHeight * room / widest);  // negative: the character height
  face.lfWidth = 0;
  const HFONT smaller = CreateFontIndirectW(&face);
  if (!smaller) return;
  SendMessageW(m_richLog, WM_SETFONT, reinterpret_cast<WPARAM>(smaller), FALSE);
  if (m_logFont) DeleteObject(m_logFont);  // the log view holds the new one now
  m_logFont = smaller;
}

HWND CTovraktoolDlg::ControlWindow(dlg::Control control) const {
  switch (control) {
    case dlg::Control::ImageBox: return m_editImage;
    case dlg::Control::Browse: return m_btnBrowse;
    case dlg::Control::LogView: return m_richLog;
    case dlg::Control::Begin: return m_btnBegin;
    case dlg::Control::PortBox: return m_cboPort;
    case dlg::Control::Exit: return m_btnExit;
    case dlg::Control::Verify: return m_chkVerify;
  }
  return m_btnExit;
}

void CTovraktoolDlg::FillPortList() {
  // Every port the system lists, not only the USB ones: COM1 to COM19 carry the name
  // Device Manager gives the device behind each, and the others follow them.
  m_portEntries = dlg::PortEntries(platform::ListSerialDevices());
  const std::string text = WindowText(m_cboPort);
  SendMessageW(m_cboPort, CB_RESETCONTENT, 0, 0);
  for (const dlg::PortEntry& entry : m_portEntries)
    SendMessageW(m_cboPort, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf16(entry.label).c_str()));
  SetText(m_cboPort, text);
}

void CTovraktoolDlg::OnPortPicked() {
  // An entry shows the device's description; what is stored and opened is its name.
  const std::string name = NameForText(m_portEntries, WindowText(m_cboPort));
  SetText(m_cboPort, name);
}

void CTovraktoolDlg::OnBrowse() {
  const std::string folder = dlg::BrowseStartFolder(WindowText(m_editImage), CurrentFolder());
  SetText(m_editImage, ChooseImageFile(m_hWnd, folder));
}

void CTovraktoolDlg::OnBegin() {
  m_controller.OnBegin(WindowText(m_editImage),
                       SendMessageA(m_chkVerify, BM_GETCHECK, 0, 0) == BST_CHECKED);
}

void CTovraktoolDlg::OnDropFiles(HDROP drop) {
  // The wide name, so that no character of the path is lost to the code page.
  const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
  if (length > 0) {
    std::wstring path(std::size_t(length) + 1, L'\0');
    path.resize(DragQueryFileW(drop, 0, path.data(), UINT(path.size())));
    SetWindowTextW(m_editImage, path.c_str());
  }
  DragFinish(drop);
}

void CTovraktoolDlg::ShowLog(std::string_view text) {
  SetText(m_richLog, WithCrLf(text));
}

void CTovraktoolDlg::SetFocus(dlg::Control control) {
  SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(ControlWindow(control)), TRUE);
}

void CTovraktoolDlg::Disable(dlg::Control control) { EnableWindow(ControlWindow(control), FALSE); }

void CTovraktoolDlg::Enable(dlg::Control control) { EnableWindow(ControlWindow(control), TRUE); }

void CTovraktoolDlg::ShowProgress(const RunProgress& progress) {
  m_bar = dlg::BarForProgress(progress);
  DrawBar();
}

void CTovraktoolDlg::ShowJobStart(RunKind) {
  m_bar = dlg::BarView{};
  DrawBar();
}

void CTovraktoolDlg::ShowJobEnd(RunKind kind, unsigned job_result) {
  m_bar = dlg::BarAtEnd(kind, job_result, m_bar);
  DrawBar();
}

void CTovraktoolDlg::DrawBar() {
  const dlg::BarView bar = m_asking ? dlg::BarWhileAsking(m_bar) : m_bar;
  WPARAM state = PBST_NORMAL;
  switch (bar.state) {
    case dlg::BarState::Idle:
    case dlg::BarState::Normal:
    case dlg::BarState::Done: state = PBST_NORMAL; break;
    case dlg::BarState::Paused:
    case dlg::BarState::Stopped: state = PBST_PAUSED; break;
    case dlg::BarState::Failed: state = PBST_ERROR; break;
  }
  SendMessageW(m_barProgress, PBM_SETRANGE32, 0, bar.maximum);
  // A bar in the paused or error state stands still at its position: the position first.
  SendMessageW(m_barProgress, PBM_SETSTATE, PBST_NORMAL, 0);
  SendMessageW(m_barProgress, PBM_SETPOS, WPARAM(bar.value), 0);
  SendMessageW(m_barProgress, PBM_SETSTATE, state, 0);
  // The bar draws no text; its window text says what the Qt bar shows, for whoever reads
  // the window from outside (and a system that draws no bar states, as Wine's).
  SetText(m_barProgress, dlg::BarText(bar));
  m_taskbar.Show(bar);
}

void CTovraktoolDlg::PostJobEnded() {
  // A dialog already gone takes no message: the post fails, and nothing is left to do.
  PostMessageA(m_hWnd, WM_APP_JOB_ENDED, 0, 0);
}

void CTovraktoolDlg::OnKillfocusPort() {
  if (const std::optional<std::string> written = WritePortSettingText(
          [this] { return NameForText(m_portEntries, WindowText(m_cboPort)); }))
    g_strPortName.Set(*written);
}

dlg::AbortAnswer CTovraktoolDlg::AskAbortQuestion() {
  const UINT default_button =
      dlg::ABORT_DEFAULT_ANSWER == dlg::AbortAnswer::Yes ? MB_DEFBUTTON1 : MB_DEFBUTTON2;
  m_asking = true;
  DrawBar();
  const bool yes = MessageBoxW(m_hWnd, Utf16(dlg::TXT_ABORT_QUESTION).c_str(),
                               Utf16(dlg::TXT_ABORT_CAPTION).c_str(),
                               MB_YESNO | default_button) == IDYES;
  m_asking = false;
  // After a Yes the job stops during the grace period: the bar stays paused till then.
  if (!yes) DrawBar();
  return yes ? dlg::AbortAnswer::Yes : dlg::AbortAnswer::No;
}

bool CTovraktoolDlg::AskWriteAnyway(const std::string& question) {
  const UINT default_button = dlg::WRITE_ANYWAY_DEFAULT ? MB_DEFBUTTON1 : MB_DEFBUTTON2;
  return MessageBoxW(m_hWnd, Utf16(question).c_str(), Utf16(dlg::DLG_CAPTION).c_str(),
                     MB_YESNO | MB_ICONWARNING | default_button) == IDYES;
}

void CTovraktoolDlg::StandStill(std::chrono::milliseconds time) { Sleep(DWORD(time.count())); }

void CTovraktoolDlg::Close(dlg::CloseRequest, dlg::CloseCause) {
  // From now on the job's log output goes nowhere, and a log call now waiting returns
  // once the dialog is gone.
  m_logView.Close();
  EndDialog(m_hWnd, IDCANCEL);
}

void CTovraktoolDlg::OnHelp() {
  const std::string help = dlg::HelpFileFor(ProgramFolder());
  if (help.empty()) return;
  ShellExecuteW(m_hWnd, L"open", Utf16(help).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CTovraktoolDlg::ServeJobCalls() {
  // Peeking carries out every message sent to this thread's windows; nothing posted is
  // taken from the queue.
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}
