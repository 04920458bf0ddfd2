#!/usr/bin/env bash
# package-under-wine.sh BUILD_DIR VERSION
#
# The shipped programs and their packages: each program imports nothing but DLLs of
# the system (it is statically linked) and carries its version block; the zip holds
# the two programs and the manual F1 opens; the installer, run silently under Wine,
# installs them with a Start-menu entry, the installed window answers --version
# without a window, and its uninstaller takes everything away again.
set -uo pipefail
build="$1"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wine-prefix}"
export WINEDEBUG=-all
readonly VERSION="$2"  # the project's version, from CMake
readonly PROGRAMS=(tovraktool.exe tovraktool-cli.exe)
readonly MANUAL=tovraktool-manual.html
# What Windows itself provides; a C++ run-time DLL here would mean a program that does
# not start on a machine without MinGW.
readonly SYSTEM_DLLS='^(advapi32|comdlg32|gdi32|kernel32|msvcrt|setupapi|shell32|user32|winmm|ole32|comctl32)\.dll$'

failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
pass() { echo "ok    $*"; }

for program in "${PROGRAMS[@]}"; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$build/$program" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')"
  foreign="$(grep -vE "$SYSTEM_DLLS" <<<"$dlls" || true)"
  if [ -n "$foreign" ]; then fail "$program imports $(echo $foreign)"; else pass "$program imports only system DLLs"; fi
  strings_found="$(strings -el "$build/$program")"
  for key in FileVersion ProductVersion; do
    grep -A1 -x "$key" <<<"$strings_found" | grep -qx "$VERSION" || fail "$program: no $key $VERSION"
  done
  grep -A1 -x ProductName <<<"$strings_found" | grep -qx tovraktool || fail "$program: no ProductName"
done

zip_file="$build/package/tovraktool-$VERSION-windows-x64.zip"
listed="$(unzip -Z1 "$zip_file" 2>/dev/null | sort | tr '\n' ' ')"
[ "$listed" = "tovraktool-cli.exe tovraktool-manual.html tovraktool.exe " ] &&
  pass "the zip holds the two programs and the manual" ||
  fail "the zip holds: $listed"

"$root/scripts/wine-prefix.sh" up
target='C:\tovrak-install-test'
target_unix="$WINEPREFIX/drive_c/tovrak-install-test"
rm -rf "$target_unix"
env -u DISPLAY wine "$build/package/tovraktool-$VERSION-setup.exe" /S "/D=$target" </dev/null >/dev/null 2>&1
for _ in $(seq 100); do [ -f "$target_unix/uninstall.exe" ] && break; sleep 0.1; done
for file in "${PROGRAMS[@]}" "$MANUAL" uninstall.exe; do
  [ -f "$target_unix/$file" ] || fail "the installer left no $file"
done
menu="$(find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/tovraktool/tovraktool.lnk' | head -n 1)"
[ -n "$menu" ] && pass "the installer made the Start-menu entry" || fail "no Start-menu entry"
installed_version="$(env -u DISPLAY wine "$target_unix/tovraktool-cli.exe" --version </dev/null 2>/dev/null | tr -d '\r')"
[ "$installed_version" = "tovraktool-cli $VERSION" ] && pass "the installed command line runs ($installed_version)" ||
  fail "the installed command line says '$installed_version'"

window_version="$(env -u DISPLAY wine "$target_unix/tovraktool.exe" --version </dev/null 2>/dev/null | tr -d '\r')"
[ "$window_version" = "tovraktool $VERSION" ] && pass "the installed window answers --version ($window_version)" ||
  fail "the installed window's --version says '$window_version'"

# The uninstaller runs a copy of itself from the temp folder and returns at once.
env -u DISPLAY wine "$target_unix/uninstall.exe" /S </dev/null >/dev/null 2>&1
# The copy removes the folder and the Start-menu entry one after the other: wait for both.
menu_left() { [ -n "$(find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/tovraktool*' | head -n 1)" ]; }
for _ in $(seq 150); do { [ -e "$target_unix" ] || menu_left; } || break; sleep 0.1; done
if [ -e "$target_unix" ] || menu_left; then
  fail "the uninstaller left $(ls "$target_unix" 2>/dev/null | tr '\n' ' ')$(menu_left && echo 'the Start-menu entry')"
else
  pass "the uninstaller took everything away"
fi
exit $((failures > 0))
