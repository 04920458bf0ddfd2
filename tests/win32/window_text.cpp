// window_text.exe CAPTION ID [items|layout|enabled]: prints the text of control ID of the
// top-level window CAPTION (or of a dialog inside it; as WM_GETTEXT gives it, in UTF-8,
// CR LF turned into LF), with `items` the entries of that combo box's list, one a line,
// or with `layout` where an edit control lays out its lines: "LEFT RIGHT BAR", the
// left and right edges of its formatting rectangle (EM_GETRECT) and the left edge of
// its vertical scroll bar, in client coordinates, or with `enabled` 1 when the control
// takes input and 0 when it is disabled, or with `progress` a progress bar's "POS MAX
// STATE" (PBM_GETPOS, the top of its range, PBM_GETSTATE: 1 normal, 2 error, 3
// paused); for the window tests, which drive the
// window from outside and cannot read it any other way. Exit 1 when there is no such
// window or control.
//
// window_text.exe CAPTION 0 controls DPI: the window's client area as "client W H",
// then each child window as "ID CLASS LEFT TOP RIGHT BOTTOM TEXT_W TEXT_H LIST_BOTTOM" in
// client pixels, with the size its text (without its mnemonic's '&') takes in the
// dialog's face (8 point "MS Shell Dlg") at DPI, and where a combo box's dropped list
// ends (BOTTOM for any other control).
// window_text.exe CAPTION 0 dpi DPI: sends the window WM_DPICHANGED for DPI, with no
// suggested rectangle, and returns once it has been handled.
//
// The program is DPI aware: the pixels it reads and measures are the screen's.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The visible top-level window of that caption (spaces at its end aside: an installer's
// page adds one), else any window of exactly that caption.
HWND FindCaption(const char* caption) {
  struct Search {
    const char* caption;
    HWND found;
  } search{caption, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        char text[512] = {};
        GetWindowTextA(window, text, sizeof text);
        std::string shown(text);
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        if (IsWindowVisible(window) && shown == s->caption) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found ? search.found : FindWindowA(nullptr, caption);
}

// The control `id` of `window`, or of a dialog inside it (an installer's page).
HWND FindControl(HWND window, int id) {
  if (const HWND direct = GetDlgItem(window, id)) return direct;
  struct Search {
    int id;
    HWND found;
  } search{id, nullptr};
  EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        if (GetDlgCtrlID(child) != s->id) return TRUE;
        s->found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The scroll bar's left edge is measured from the control's window, not taken from
// its client area: the bar sits inside the border, at the window's right, whether or
// not the system counts it out of the client area.
int Layout(HWND control) {
  RECT format{};
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(control, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format),
                           SMTO_ABORTIFHUNG, 2000, &answer))
    return 1;
  RECT window{};
  POINT origin{0, 0};
  if (!GetWindowRect(control, &window) || !ClientToScreen(control, &origin)) return 1;
  const LONG border = origin.x - window.left;  // the same on the right
  const LONG bar_left = window.right - border - GetSystemMetrics(SM_CXVSCROLL) - origin.x;
  std::printf("%ld %ld %ld\n", format.left, format.right, bar_left);
  return 0;
}

// The face the dialog's template names, at `dpi`.
constexpr int DIALOG_FACE_POINTS = 8;
constexpr wchar_t DIALOG_FACE[] = L"MS Shell Dlg";
constexpr UINT DPI_CHANGED = 0x02E0;  // WM_DPICHANGED
constexpr int POINTS_PER_INCH = 72;

std::string Utf8(const std::wstring& wide) {
  std::string out(wide.size() * 3 + 1, '\0');
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(),
                                        int(out.size()), nullptr, nullptr);
  out.resize(bytes > 0 ? std::size_t(bytes) : 0);
  return out;
}

std::wstring TextOf(HWND control) {
  wchar_t text[512] = {};
  DWORD_PTR got = 0;
  SendMessageTimeoutW(control, WM_GETTEXT, WPARAM(sizeof text / sizeof text[0]),
                      reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &got);
  return std::wstring(text, LONG_PTR(got) > 0 ? got : 0);
}

int Controls(HWND window, int dpi) {
  RECT client{};
  if (!GetClientRect(window, &client)) return 1;
  std::printf("client %ld %ld\n", client.right, client.bottom);
  const HFONT face = CreateFontW(-MulDiv(DIALOG_FACE_POINTS, dpi, POINTS_PER_INCH), 0, 0, 0,
                                 FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, DIALOG_FACE);
  const HDC context = CreateCompatibleDC(nullptr);
  if (!face || !context) return 1;
  const HGDIOBJ previous = SelectObject(context, face);
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT box{};
    GetWindowRect(child, &box);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&box), 2);
    wchar_t class_name[64] = {};
    GetClassNameW(child, class_name, 64);
    std::wstring text;
    for (wchar_t c : TextOf(child))
      if (c != L'&') text += c;
    SIZE size{};
    if (!text.empty()) GetTextExtentPoint32W(context, text.c_str(), int(text.size()), &size);
    // A combo box's dropped list reaches down to here; other controls' own bottom.
    RECT dropped = box;
    DWORD_PTR answer = 0;
    if (std::wstring(class_name) == L"ComboBox" &&
        SendMessageTimeoutW(child, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped),
                            SMTO_ABORTIFHUNG, 2000, &answer))
      MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&dropped), 2);
    std::printf("%d %s %ld %ld %ld %ld %ld %ld %ld\n", GetDlgCtrlID(child), Utf8(class_name).c_str(),
                box.left, box.top, box.right, box.bottom, size.cx, size.cy, dropped.bottom);
  }
  SelectObject(context, previous);
  DeleteDC(context);
  DeleteObject(face);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SetProcessDPIAware();
  const std::string mode = argc >= 4 ? argv[3] : "";
  const bool whole = argc == 5 && (mode == "controls" || mode == "dpi") && std::atoi(argv[4]) > 0;
  if (argc != 3 &&
      !(argc == 4 && (mode == "items" || mode == "layout" || mode == "enabled" || mode == "progress")) &&
      !whole) {
    std::fputs(
        "usage: window_text CAPTION ID [items|layout|enabled|progress] | CAPTION 0 controls|dpi DPI\n",
        stderr);
    return 2;
  }
  const HWND window = FindCaption(argv[1]);
  if (whole) {
    if (!window) return 1;
    const int dpi = std::atoi(argv[4]);
    if (mode == "controls") return Controls(window, dpi);
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(window, DPI_CHANGED, MAKEWPARAM(dpi, dpi), 0, SMTO_ABORTIFHUNG,
                               5000, &answer)
               ? 0
               : 1;
  }
  const HWND control = window ? FindControl(window, std::atoi(argv[2])) : nullptr;
  if (!control) return 1;
  if (mode == "layout") return Layout(control);
  if (mode == "enabled") {
    std::printf("%d\n", IsWindowEnabled(control) ? 1 : 0);
    return 0;
  }
  if (mode == "progress") {
    DWORD_PTR pos = 0, top = 0, state = 0;
    if (!SendMessageTimeoutW(control, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000, &pos) ||
        !SendMessageTimeoutW(control, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, 2000, &top) ||
        !SendMessageTimeoutW(control, PBM_GETSTATE, 0, 0, SMTO_ABORTIFHUNG, 2000, &state))
      return 1;
    std::printf("%ld %ld %ld\n", long(LONG_PTR(pos)), long(LONG_PTR(top)), long(LONG_PTR(state)));
    return 0;
  }
  if (mode == "items") {
    DWORD_PTR count = 0;
    if (!SendMessageTimeoutA(control, CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 2000, &count) ||
        LONG_PTR(count) < 0)
      return 1;
    // The entries as UTF-16, which every system carries between processes unchanged.
    for (DWORD_PTR i = 0; i < count; ++i) {
      DWORD_PTR length = 0;
      SendMessageTimeoutW(control, CB_GETLBTEXTLEN, i, 0, SMTO_ABORTIFHUNG, 2000, &length);
      std::wstring item(length + 1, L'\0');
      DWORD_PTR got = 0;
      SendMessageTimeoutW(control, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()),
                          SMTO_ABORTIFHUNG, 2000, &got);
      item.resize(LONG_PTR(got) > 0 ? got : 0);
      std::string utf8(item.size() * 3 + 1, '\0');
      const int bytes = WideCharToMultiByte(CP_UTF8, 0, item.data(), int(item.size()), utf8.data(),
                                            int(utf8.size()), nullptr, nullptr);
      utf8.resize(bytes > 0 ? std::size_t(bytes) : 0);
      std::printf("%s\n", utf8.c_str());
    }
    return 0;
  }
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length))
    return 1;
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(control, WM_GETTEXT, WPARAM(text.size()), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, 2000, &got))
    return 1;
  text.resize(got);
  std::wstring wide;
  for (wchar_t c : text)
    if (c != L'\r') wide += c;
  std::string out(std::size_t(WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr,
                                                  0, nullptr, nullptr)),
                  '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), int(out.size()), nullptr,
                      nullptr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
