// window_text.exe CAPTION ID: prints the text of control ID of the top-level window
// CAPTION (as WM_GETTEXT gives it, in UTF-8, CR LF turned into LF), for the window tests, which
// drive the window from outside and cannot read it any other way. Exit 1 when there is
// no such window or control.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: window_text CAPTION ID\n", stderr);
    return 2;
  }
  const HWND window = FindWindowA(nullptr, argv[1]);
  const HWND control = window ? GetDlgItem(window, std::atoi(argv[2])) : nullptr;
  if (!control) return 1;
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
