#include "window/win32/dpi.h"

namespace tovrak::win32 {
namespace {

constexpr int POINTS_PER_INCH = 72;
// The letters whose average width is a face's horizontal base unit.
constexpr wchar_t BASE_UNIT_LETTERS[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int BASE_UNIT_LETTER_COUNT = 52;
// SetDialogDpiChangeBehavior's DDC_DISABLE_ALL: no default handling of a DPI change.
constexpr int DIALOG_DPI_CHANGE_DISABLE_ALL = 0x0001;

using DpiForWindowProc = UINT(WINAPI*)(HWND);
using MetricsForDpiProc = int(WINAPI*)(int, UINT);
using DialogDpiBehaviourProc = BOOL(WINAPI*)(HWND, int, int);

// A procedure of user32.dll by name, or nullptr where this system has none. The cast
// through void* is how a procedure found by name is called.
template <typename Proc>
Proc User32Procedure(const char* name) {
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 ? reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(user32, name)))
                : nullptr;
}

}  // namespace

UINT DpiOfWindow(HWND window) {
  static const auto dpi_for_window = User32Procedure<DpiForWindowProc>("GetDpiForWindow");
  if (dpi_for_window && window) {
    const UINT dpi = dpi_for_window(window);
    if (dpi > 0) return dpi;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? UINT(dpi) : DPI_AT_100_PERCENT;
}

int MetricForDpi(int index, UINT dpi) {
  static const auto metrics_for_dpi = User32Procedure<MetricsForDpiProc>("GetSystemMetricsForDpi");
  return metrics_for_dpi ? metrics_for_dpi(index, dpi) : GetSystemMetrics(index);
}

int ScaleForDpi(int value, UINT from, UINT to) {
  return from == 0 ? value : MulDiv(value, int(to), int(from));
}

int FaceHeightForDpi(int height, UINT from, UINT to) {
  if (from == 0 || height >= 0) return ScaleForDpi(height, from, to);
  const int points = MulDiv(-height, POINTS_PER_INCH, int(from));
  return -MulDiv(points, int(to), POINTS_PER_INCH);
}

SIZE DialogBaseUnits(HFONT face) {
  SIZE units{0, 0};
  const HDC context = CreateCompatibleDC(nullptr);
  if (!context) return units;
  const HGDIOBJ previous = SelectObject(context, face);
  SIZE letters{};
  TEXTMETRICW metrics{};
  if (previous && GetTextExtentPoint32W(context, BASE_UNIT_LETTERS, BASE_UNIT_LETTER_COUNT, &letters) &&
      GetTextMetricsW(context, &metrics)) {
    // Half the width of two letters, rounded: the system's own rounding.
    units = {(letters.cx / (BASE_UNIT_LETTER_COUNT / 2) + 1) / 2, metrics.tmHeight};
  }
  if (previous) SelectObject(context, previous);
  DeleteDC(context);
  return units;
}

void LeaveDpiChangesToDialog(HWND dialog) {
  static const auto behaviour =
      User32Procedure<DialogDpiBehaviourProc>("SetDialogDpiChangeBehavior");
  if (behaviour)
    (void)behaviour(dialog, DIALOG_DPI_CHANGE_DISABLE_ALL, DIALOG_DPI_CHANGE_DISABLE_ALL);
}

}  // namespace tovrak::win32
