// The dots per inch a window is drawn at, and the system's measures for them, for a
// dialog that lays itself out again when it moves to a monitor of another DPI. The
// per-monitor calls of Windows 10 are looked up by name at run time: on Windows 7 and 8
// the answers are the system's DPI and its measures, which do not change while the
// program runs.
#pragma once

#include <windows.h>

namespace tovrak::win32 {

// The DPI of a screen at 100 % (USER_DEFAULT_SCREEN_DPI).
inline constexpr UINT DPI_AT_100_PERCENT = 96;
// WM_DPICHANGED: the new DPI in both words of wparam, the suggested window rectangle (in
// screen pixels) at lparam. Named here, since the system headers declare it only for
// later targets than the program's.
inline constexpr UINT DPI_CHANGED_MESSAGE = 0x02E0;

// The DPI `window` is drawn at: GetDpiForWindow where the system has it, else the
// screen's (LOGPIXELSY); DPI_AT_100_PERCENT when neither answers.
UINT DpiOfWindow(HWND window);

// The system measure `index` (SM_CXEDGE, ...) at `dpi`: GetSystemMetricsForDpi where
// the system has it, else GetSystemMetrics, which answers for the system's DPI.
int MetricForDpi(int index, UINT dpi);

// `value` (pixels, a font height) drawn at `from` DPI, as it is drawn at `to`, rounded
// to the nearest; `value` itself when `from` is 0.
int ScaleForDpi(int value, UINT from, UINT to);

// The height (LOGFONT's lfHeight) of a face made for `from` DPI, as it is made for `to`:
// a character height (negative) through its whole point size, as the system makes a
// dialog template's face at either DPI; a cell height (positive) scaled.
int FaceHeightForDpi(int height, UINT from, UINT to);

// The dialog base units of `face` in pixels (cx: the rounded average width of the Latin
// letters, cy: the character height), as the system takes them for a dialog template's
// units: 4 horizontal and 8 vertical dialog units to each; {0, 0} when it cannot be
// measured.
SIZE DialogBaseUnits(HFONT face);

// Leaves the layout of `dialog` at a change of DPI to the dialog itself: the dialog
// manager of Windows 10 (1703 and later) would otherwise scale its controls and font
// once more. Nothing happens on a system without that behaviour.
void LeaveDpiChangesToDialog(HWND dialog);

}  // namespace tovrak::win32
