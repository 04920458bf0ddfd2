#!/usr/bin/env bash
# package-under-wine.sh BUILD_DIR VERSION WINDOW_TEXT_EXE OUT_DIR
#
# The shipped programs and their packages. Each program imports nothing but DLLs of
# the system (it is statically linked) and carries its version block; the zip holds
# one top folder with the two programs stripped, LICENSE.txt, the manual F1 opens and
# the notices of what is linked in; the icon has its five sizes. Then, in a Wine prefix of its own on an X
# server of its own (Xvfb): the installer, run silently with /ADDTOPATH, installs all
# of it with a Start-menu entry (the installed window answers --version without a
# window), an uninstall entry with its values and the folder in
# the user's PATH; while the installed window runs, the silent installer and the
# silent uninstaller end with status 2 and leave every file as it was, and the
# interactive installer and uninstaller ask to close the window (Cancel: status 2; with
# the window closed, Retry goes on through the pages to the finish page, whose "Run
# tovraktool" starts it again); with the window
# closed and a tovraktool.ini in the install folder, the uninstaller takes everything
# away, the folder with it, keeps the remembered port in %APPDATA%\tovraktool and takes
# the folder out of PATH again.
set -uo pipefail
build="$1" reader="$3" out="$4"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
readonly VERSION="$2"  # the project's version, from CMake
readonly PROGRAMS=(tovraktool.exe tovraktool-cli.exe)
readonly SHIPPED=(tovraktool.exe tovraktool-cli.exe LICENSE.txt NOTICES.txt tovraktool-manual.html)
readonly PUBLISHER="The tovraktool developers"
readonly EXIT_PROGRAM_RUNS=2
# What Windows itself provides; a C++ run-time DLL here would mean a program that does
# not start on a machine without MinGW.
readonly SYSTEM_DLLS='^(advapi32|comdlg32|gdi32|kernel32|msvcrt|setupapi|shell32|user32|winmm|ole32|comctl32)\.dll$'

failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
pass() { echo "ok    $*"; }
check() { if eval "$2"; then pass "$1"; else fail "$1"; fi; }  # what, condition

for program in "${PROGRAMS[@]}"; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$build/$program" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')"
  foreign="$(grep -vE "$SYSTEM_DLLS" <<<"$dlls" || true)"
  if [ -n "$foreign" ]; then fail "$program imports $(echo $foreign)"; else pass "$program imports only system DLLs"; fi
  strings_found="$(strings -el "$build/$program")"
  for key in FileVersion ProductVersion; do
    grep -A1 -x "$key" <<<"$strings_found" | grep -qx "$VERSION" || fail "$program: no $key $VERSION"
  done
  grep -A1 -x ProductName <<<"$strings_found" | grep -qx tovraktool || fail "$program: no ProductName"
  grep -A1 -x CompanyName <<<"$strings_found" | grep -qx "$PUBLISHER" || fail "$program: no CompanyName"
  grep -A1 -x LegalCopyright <<<"$strings_found" | grep -qx "Copyright (c) [0-9]* $PUBLISHER" ||
    fail "$program: no LegalCopyright"
done
icon_sizes="$(identify -format '%w ' "$root/res/tovraktool.ico" 2>/dev/null)"
check "the icon has 16, 24, 32, 48 and 256 pixel images ($icon_sizes)" '[ "$icon_sizes" = "16 24 32 48 256 " ]'

work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-package.XXXXXX")"
top="tovraktool-$VERSION"
zip_file="$build/package/$top-windows-x64.zip"
listed="$(unzip -Z1 "$zip_file" 2>/dev/null | sort | tr '\n' ' ')"
expected="$top/ $(printf "$top/%s\n" "${SHIPPED[@]}" | sort | tr '\n' ' ')"
check "the zip holds $top/ with ${SHIPPED[*]}" '[ "$listed" = "$expected" ]' || echo "      it holds: $listed"
unzip -q -d "$work/zip" "$zip_file"
for program in "${PROGRAMS[@]}"; do
  symbols="$(x86_64-w64-mingw32-nm "$work/zip/$top/$program" 2>&1)"
  check "$program in the zip is stripped ($(stat -c %s "$work/zip/$top/$program") bytes, unstripped $(stat -c %s "$build/$program"))" \
    '[[ "$symbols" == *"no symbols"* ]] && [ "$(stat -c %s "$work/zip/$top/$program")" -lt "$(stat -c %s "$build/$program")" ]'
done
notices="$work/zip/$top/NOTICES.txt"
for part in "MinGW-w64 runtime" winpthreads CLI11 nlohmann-json "GCC Runtime Library Exception"; do
  check "NOTICES.txt names $part" 'grep -q "$part" "$notices"'
done
check "LICENSE.txt is the MIT License, with CR LF line ends" \
  'head -n 1 "$work/zip/$top/LICENSE.txt" | grep -q "^MIT License"$'"'"'\r'"'"'$'

setup="$build/package/tovraktool-$VERSION-setup.exe"
setup_manifest="$(strings "$setup" | grep -o "<dpiAware[^>]*>[a-z]*</dpiAware>")"
check "the installer's manifest declares it DPI-aware" '[[ "$setup_manifest" == *">true</dpiAware>" ]]'
setup_strings="$(strings -el "$setup")"
check "the installer's version block names the publisher" \
  'grep -A1 -x CompanyName <<<"$setup_strings" | grep -qx "$PUBLISHER"'

# ---- The installer and the uninstaller, in a prefix and on an X server of their own.
export WINEPREFIX="$out/wine-prefix-package"
export WINEDEBUG=-all
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/wine-prefix.sh" down
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
if [ ! -s "$work/display" ]; then
  fail "Xvfb did not start: $(cat "$work/xvfb.err")"
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"
"$root/scripts/wine-prefix.sh" fresh

target='C:\tovrak-install-test'
target_unix="$WINEPREFIX/drive_c/tovrak-install-test"
user_path() { wine reg query 'HKCU\Environment' /v Path 2>/dev/null | tr -d '\r' | sed -n 's/^ *Path *REG_[A-Z_]* *//p'; }
entry_value() {
  wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tovraktool' /v "$1" 2>/dev/null |
    tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
# Every file of the install folder with its change time: nothing may write or remove one.
snapshot() { (cd "$target_unix" && stat -c '%n %Z %s' -- * | sort); }

wine reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d 'C:\tools;C:\more tools' /f >/dev/null 2>&1
wine "$setup" /S /ADDTOPATH "/D=$target" </dev/null >/dev/null 2>&1
for file in "${SHIPPED[@]}" uninstall.exe; do
  [ -f "$target_unix/$file" ] || fail "the installer left no $file"
done
menu="$(find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/tovraktool/tovraktool.lnk' | head -n 1)"
check "the installer made the Start-menu entry" '[ -n "$menu" ]'
installed_version="$(wine "$target_unix/tovraktool-cli.exe" --version </dev/null 2>/dev/null | tr -d '\r')"
check "the installed command line runs ($installed_version)" '[ "$installed_version" = "tovraktool-cli $VERSION" ]'
check "the uninstall entry: Publisher" '[ "$(entry_value Publisher)" = "$PUBLISHER" ]'
check "the uninstall entry: DisplayVersion" '[ "$(entry_value DisplayVersion)" = "$VERSION" ]'
check "the uninstall entry: DisplayIcon" '[ "$(entry_value DisplayIcon)" = "$target\tovraktool.exe,0" ]'
check "the uninstall entry: InstallLocation" '[ "$(entry_value InstallLocation)" = "$target" ]'
size_kib="$(entry_value EstimatedSize)"
shipped_kib=$(($(cat "${SHIPPED[@]/#/$target_unix/}" | wc -c) / 1024))
check "the uninstall entry: EstimatedSize ($((size_kib)) KiB for $shipped_kib KiB shipped)" \
  '[ -n "$size_kib" ] && [ $((size_kib)) -ge "$shipped_kib" ] && [ $((size_kib)) -lt $((shipped_kib * 2)) ]'
check "/ADDTOPATH put the folder at the end of the user's PATH ($(user_path))" \
  '[ "$(user_path)" = "C:\tools;C:\more tools;$target" ]'

window_version="$(wine "$target_unix/tovraktool.exe" --version </dev/null 2>/dev/null | tr -d '\r')"
check "the installed window answers --version ($window_version)" '[ "$window_version" = "tovraktool $VERSION" ]'

# The installed window, started as the Start-menu entry starts it.
(cd "$target_unix" && exec wine "$target\\tovraktool.exe" >"$work/window.out" 2>&1 </dev/null) &
window_pid=$!
pids+=("$window_pid")
window="$(timeout 60 xdotool search --sync --onlyvisible --name '^tovraktool$' | head -n 1)"
if [ -z "$window" ]; then
  fail "the installed window did not appear"
  exit 1
fi
before="$(snapshot)"
wine "$setup" /S "/D=$target" </dev/null >/dev/null 2>&1
status=$?
check "the silent installer over the running window ends with $EXIT_PROGRAM_RUNS (it did with $status)" \
  '[ "$status" = "$EXIT_PROGRAM_RUNS" ]'
check "... and leaves every file of the old install as it was" '[ "$(snapshot)" = "$before" ]'
wine "$target_unix/uninstall.exe" /S "_?=$target" </dev/null >/dev/null 2>&1
status=$?
check "the silent uninstaller while the window runs ends with $EXIT_PROGRAM_RUNS (it did with $status)" \
  '[ "$status" = "$EXIT_PROGRAM_RUNS" ]'
# As the uninstall entry starts it: a copy of it runs from the temp folder.
wine "$target_unix/uninstall.exe" /S </dev/null >/dev/null 2>&1
sleep 3
check "... and leaves every file as it was, also when started as a copy" '[ "$(snapshot)" = "$before" ]'
check "... and the uninstall entry" '[ "$(entry_value Publisher)" = "$PUBLISHER" ]'

# Interactively the installer asks to close the window; Cancel ends it.
wine "$setup" "/D=$target" </dev/null >/dev/null 2>&1 &
setup_pid=$!
pids+=("$setup_pid")
question="$(timeout 30 xdotool search --sync --onlyvisible --name '^tovraktool Setup$' | head -n 1)"
question_text="$(wine "$reader" "tovraktool Setup" 65535 2>/dev/null | tr -d '\r' | tr '\n' ' ')"
check "the interactive installer asks to close the running window ($question_text)" \
  '[ -n "$question" ] && [[ "$question_text" == *"tovraktool is running"*"Close it, then choose Retry."* ]]'
[ -n "$question" ] && xdotool windowfocus --sync "$question" key Escape
wait "$setup_pid"
status=$?
check "... and Cancel ends it with $EXIT_PROGRAM_RUNS (it did with $status), the old install whole" \
  '[ "$status" = "$EXIT_PROGRAM_RUNS" ] && [ "$(snapshot)" = "$before" ]'

# So does the uninstaller.
wine "$target_unix/uninstall.exe" "_?=$target" </dev/null >/dev/null 2>&1 &
setup_pid=$!
pids+=("$setup_pid")
question="$(timeout 30 xdotool search --sync --onlyvisible --name '^tovraktool Uninstall$' | head -n 1)"
question_text="$(wine "$reader" "tovraktool Uninstall" 65535 2>/dev/null | tr -d '\r' | tr '\n' ' ')"
check "the interactive uninstaller asks to close the running window" \
  '[ -n "$question" ] && [[ "$question_text" == *"tovraktool is running"*"Close it, then choose Retry."* ]]'
[ -n "$question" ] && xdotool windowfocus --sync "$question" key Escape
wait "$setup_pid"
status=$?
check "... and Cancel ends it with $EXIT_PROGRAM_RUNS (it did with $status), the install whole" \
  '[ "$status" = "$EXIT_PROGRAM_RUNS" ] && [ "$(snapshot)" = "$before" ]'

# Asked again, the window closed and Retry: the installer goes on through its pages
# (licence, component, folder) and installs; its finish page, with "Run tovraktool"
# ticked, starts the window again.
wine "$setup" "/D=$target" </dev/null >/dev/null 2>&1 &
setup_pid=$!
pids+=("$setup_pid")
question="$(timeout 30 xdotool search --sync --onlyvisible --name '^tovraktool Setup$' | head -n 1)"
# EXIT clicked (no job runs: the window closes at once); the question keeps the keys.
eval "$(xdotool getwindowgeometry --shell "$window")"  # X, Y, WIDTH, HEIGHT of the client
readonly DLG_W_DU=394 DLG_H_DU=196 EXIT_X_DU=363 EXIT_Y_DU=182
xdotool mousemove --sync $((X + EXIT_X_DU * WIDTH / DLG_W_DU)) $((Y + EXIT_Y_DU * HEIGHT / DLG_H_DU)) click 1
for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$window_pid" 2>/dev/null && fail "EXIT did not close the installed window"
[ -n "$question" ] && xdotool windowfocus --sync "$question" key Return  # Retry
# button_text ID: the text of the installer's control ID, once it is there.
button_text() { wine "$reader" "tovraktool Setup" "$1" 2>/dev/null | tr -d '\r&'; }  # without the & of a key
pages=""
for page_button in "I Agree" "Next >" "Install" "Finish"; do
  for _ in $(seq 100); do [ "$(button_text 1)" = "$page_button" ] && break; sleep 0.2; done
  [ "$(button_text 1)" = "$page_button" ] || break
  pages+="$page_button, "
  if [ "$page_button" = "Finish" ]; then
    run_box="$(wine "$reader" "tovraktool Setup" 1203 2>/dev/null | tr -d '\r&')"
  fi
  installer="$(xdotool search --onlyvisible --name '^tovraktool Setup ?$' | head -n 1)"
  xdotool windowfocus --sync "$installer" key Return
  sleep 0.3
done
check "after Retry the installer shows its pages: $pages" '[ "$pages" = "I Agree, Next >, Install, Finish, " ]'
wait "$setup_pid"
status=$?
check "... installs (exit $status), writing the programs anew" '[ "$status" = 0 ] && [ "$(snapshot)" != "$before" ]'
check "... and its finish page offers \"$run_box\"" '[ "$run_box" = "Run tovraktool" ]'
window="$(timeout 30 xdotool search --sync --onlyvisible --name '^tovraktool$' | head -n 1)"
check "... which starts the window" '[ -n "$window" ]'
if [ -n "$window" ]; then
  xdotool windowfocus --sync "$window" key Escape
  for _ in $(seq 100); do xdotool search --onlyvisible --name '^tovraktool$' >/dev/null || break; sleep 0.1; done
fi

# A port remembered in the install folder (as an earlier version kept it there): the
# silent uninstaller keeps the settings, in %APPDATA%\tovraktool, and takes the folder.
printf 'COM9\r\n' >"$target_unix/tovraktool.ini"
wine "$target_unix/uninstall.exe" /S </dev/null >/dev/null 2>&1
menu_left() { [ -n "$(find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/tovraktool*' | head -n 1)" ]; }
for _ in $(seq 150); do { [ -e "$target_unix" ] || menu_left; } || break; sleep 0.1; done
if [ -e "$target_unix" ] || menu_left; then
  fail "the uninstaller left $(ls "$target_unix" 2>/dev/null | tr '\n' ' ')$(menu_left && echo 'the Start-menu entry')"
else
  pass "the uninstaller took everything away, the folder with its tovraktool.ini"
fi
kept="$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Roaming/tovraktool/tovraktool.ini' | head -n 1)"
check "the remembered port was kept in %APPDATA%\\tovraktool" '[ -n "$kept" ] && [ "$(head -c 4 "$kept")" = COM9 ]'
check "the folder is out of the user's PATH again ($(user_path))" '[ "$(user_path)" = "C:\tools;C:\more tools" ]'
check "the uninstall entry is gone" '[ -z "$(entry_value DisplayName)" ]'
exit $((failures > 0))
