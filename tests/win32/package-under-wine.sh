#!/usr/bin/env bash
# package-under-wine.sh BUILD_DIR VERSION WINDOW_TEXT_EXE OUT_DIR [SIGN_CERT]
#
# The shipped programs and their packages. Each program imports nothing but DLLs of
# the system (it is statically linked), carries its version block and a manifest for
# Windows 7 to 11 that asks for no elevation (the window's also per-monitor DPI); the
# zip holds one top folder with the two programs stripped, LICENSE.txt, the manual F1
# opens and the notices of what is linked in, each part with its licence texts in full,
# the GPL once; SHA256SUMS checks the installer and the zip; in a signed build
# (SIGN_CERT, the certificate the build signed with) the programs, the installer and
# the uninstaller it writes carry valid signatures of it. The icon has its five sizes.
# Then, in a Wine prefix of its own on an X server of its own (Xvfb): the installer, run
# silently with /ADDTOPATH, installs all of it with a Start-menu entry and its
# uninstaller beside it (the installed window answers --version without a window), an
# uninstall entry with its values and the folder in the user's PATH, and .rpd images
# that open in the window; over a newer version it asks first (silently: status 3, the
# newer one as it was) unless told /DOWNGRADE, and an update keeps the desktop shortcut
# chosen before; while the installed window runs, the silent installer and the
# registered quiet uninstall end with status 2 and leave every file as it was, and the
# interactive installer and uninstaller ask to close the window (Cancel: status 2; with
# the window closed, Retry goes on through the pages to the finish page, whose "Run
# tovraktool" starts it again); while another program holds a program file open the
# quiet uninstall ends with status 4, the install still registered; then, with a
# tovraktool.ini in the install folder, the quiet uninstall has taken everything away
# when it returns 0 (the folder follows once it has ended), keeps the remembered port in
# %APPDATA%\tovraktool and takes the folder out of PATH again.
set -uo pipefail
build="$1" reader="$3" out="$4" sign_cert="${5:-}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
readonly VERSION="$2"  # the project's version, from CMake
readonly PROGRAMS=(tovraktool.exe tovraktool-cli.exe)
readonly SHIPPED=(tovraktool.exe tovraktool-cli.exe LICENSE.txt NOTICES.txt tovraktool-manual.html)
readonly PUBLISHER="The tovraktool developers"
readonly HOMEPAGE="https://example.org/tovraktool"
readonly EXIT_PROGRAM_RUNS=2 EXIT_NEWER_INSTALLED=3 EXIT_FILES_IN_USE=4
# What Windows itself provides; a C++ run-time DLL here would mean a program that does
# not start on a machine without MinGW.
readonly SYSTEM_DLLS='^(advapi32|comdlg32|gdi32|kernel32|msvcrt|setupapi|shell32|user32|winmm|ole32|comctl32)\.dll$'
# The manifest's ids of Windows 7, 8, 8.1, and 10 and 11.
readonly SUPPORTED_OS=(35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38
                       1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a)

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
  manifest="$(strings "$build/$program" | sed -n '/<assembly /,/<\/assembly>/p')"
  [ "$program" = tovraktool.exe ] && window_manifest="$manifest"
  missing=""
  for id in "${SUPPORTED_OS[@]}"; do grep -q "supportedOS Id=\"{$id}\"" <<<"$manifest" || missing+=" $id"; done
  check "$program's manifest names Windows 7 to 11${missing:+ (not$missing)} and runs asInvoker" \
    '[ -z "$missing" ] && grep -q "requestedExecutionLevel level=\"asInvoker\"" <<<"$manifest"'
done
check "the window's manifest asks for per-monitor DPI (v2, then v1)" \
  'grep -q "<dpiAwareness[^>]*>PerMonitorV2, PerMonitor</dpiAwareness>" <<<"$window_manifest"'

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
# NOTICES.txt: each part under its heading with its copyright holder and the words of
# its licence, no licence text twice within a part, the GPL's text once, and no pointer
# to the licence files of a Debian system.
notices="$(tr -d '\r' <"$work/zip/$top/NOTICES.txt")"
part_of() { awk -v head="$1" '/^([0-9]+\.|Appendix:) / { on = index($0, head) == 1 } on' <<<"$notices"; }
while IFS='|' read -r heading holder words; do
  part="$(part_of "$heading")"
  twice="$(grep '^---- Licence: ' <<<"$part" | sort | uniq -d | tr '\n' ' ')"
  check "NOTICES.txt: $heading, $holder, \"$words\"${twice:+, texts twice: $twice}" \
    '[ -z "$twice" ] && grep -qF "$holder" <<<"$part" && grep -qF "$words" <<<"$part"'
done <<'PARTS'
1. The GCC run-time libraries|Free Software Foundation, Inc.|GCC RUNTIME LIBRARY EXCEPTION
2. The MinGW-w64 run-time|the mingw-w64 project|Redistributions in source code must retain the accompanying
3. winpthreads|mingw-w64 project|Permission is hereby granted, free of charge
4. CLI11|University of Cincinnati|Redistribution and use in source and binary forms
5. nlohmann-json|Niels Lohmann|Permission is hereby granted, free of charge
PARTS
check "NOTICES.txt holds the GPL version 3 once, in full" \
  '[ "$(grep -c "^ *Version 3, 29 June 2007" <<<"$notices")" = 1 ] &&
   [ "$(grep -c "^ *END OF TERMS AND CONDITIONS" <<<"$notices")" = 1 ]'
check "NOTICES.txt points to no /usr/share/common-licenses" '! grep -q common-licenses <<<"$notices"'

check "LICENSE.txt is the MIT License, with CR LF line ends" \
  'head -n 1 "$work/zip/$top/LICENSE.txt" | grep -q "^MIT License"$'"'"'\r'"'"'$'

setup="$build/package/tovraktool-$VERSION-setup.exe"
sums="$(cd "$build/package" && sha256sum -c SHA256SUMS 2>&1)"
check "SHA256SUMS checks the installer and the zip ($(echo $sums))" \
  '[ "$(sort <<<"$sums")" = "$(printf "%s: OK\n" "tovraktool-$VERSION-setup.exe" "tovraktool-$VERSION-windows-x64.zip")" ]'

# signed WHAT FILE: the file carries a signature that the build's certificate verifies.
signed() {
  local said
  said="$(osslsigncode verify -CAfile "$sign_cert" -in "$2" 2>&1)"
  check "$1 is signed by the build's certificate" '[[ "$said" == *"Signature verification: ok"* ]]' ||
    tail -n 5 <<<"$said" | sed 's/^/      /'
}
if [ -n "$sign_cert" ]; then
  signed "the installer" "$setup"
  for program in "${PROGRAMS[@]}"; do signed "$program in the zip" "$work/zip/$top/$program"; done
else
  pass "(an unsigned build: no signature to check)"
fi
setup_manifest="$(strings "$setup" | grep -o "<dpiAware[^>]*>[a-z]*</dpiAware>")"
check "the installer's manifest declares it DPI-aware" '[[ "$setup_manifest" == *">true</dpiAware>" ]]'
setup_strings="$(strings -el "$setup")"
check "the installer's version block names the publisher" \
  'grep -A1 -x CompanyName <<<"$setup_strings" | grep -qx "$PUBLISHER"'

# ---- The installer and the uninstaller, in a prefix and on an X server of their own.
export WINEPREFIX="$out/wine-prefix-package"
export WINEDEBUG=-all
# No menu entries or file types of this prefix on the machine's own desktop, and a home
# of its own: the prefix's Desktop and Documents are links into it.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};winemenubuilder.exe=d"
export HOME="$work/home"
mkdir -p "$HOME"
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
readonly ENTRY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tovraktool'
readonly CLASSES='HKCU\Software\Classes'
reg_value() {  # key, value name ('' for the default value)
  if [ -z "$2" ]; then
    wine reg query "$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *(Default) *REG_[A-Z_]* *//p'
  else
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
  fi
}
entry_value() { reg_value "$ENTRY" "$1"; }
# The quiet uninstall as a package manager runs it: the registered command line (the
# program in quotes, then its options; no space in the test's folder), waited for.
quiet_uninstall() {
  local command program
  command="$(entry_value QuietUninstallString)"
  program="${command#\"}" && program="${program%%\"*}"
  [ -n "$program" ] || return 99
  # shellcheck disable=SC2086  # the options, as the command line has them
  wine "$program" ${command#\"$program\" } </dev/null >/dev/null 2>&1
}
desktop_link() { ls "$WINEPREFIX"/drive_c/users/*/Desktop/tovraktool.lnk 2>/dev/null | head -n 1; }
# Every file of the install folder with its change time: nothing may write or remove one.
snapshot() { (cd "$target_unix" && stat -c '%n %Z %s' -- * | sort); }

wine reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d 'C:\tools;C:\more tools' /f >/dev/null 2>&1
wine "$setup" /S /ADDTOPATH "/D=$target" </dev/null >/dev/null 2>&1
for file in "${SHIPPED[@]}" uninstall.exe; do
  [ -f "$target_unix/$file" ] || fail "the installer left no $file"
done
menu="$(find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/tovraktool/tovraktool.lnk' | head -n 1)"
check "the installer made the Start-menu entry, its uninstaller beside it" \
  '[ -n "$menu" ] && [ -f "$(dirname "$menu")/Uninstall tovraktool.lnk" ]'
check "... and no desktop shortcut, which is not asked for by default" '[ -z "$(desktop_link)" ]'
if [ -n "$sign_cert" ]; then signed "the uninstaller the installer wrote" "$target_unix/uninstall.exe"; fi
installed_version="$(wine "$target_unix/tovraktool-cli.exe" --version </dev/null 2>/dev/null | tr -d '\r')"
check "the installed command line runs ($installed_version)" '[ "$installed_version" = "tovraktool-cli $VERSION" ]'
check "the uninstall entry: Publisher" '[ "$(entry_value Publisher)" = "$PUBLISHER" ]'
check "the uninstall entry: DisplayVersion" '[ "$(entry_value DisplayVersion)" = "$VERSION" ]'
check "the uninstall entry: DisplayIcon" '[ "$(entry_value DisplayIcon)" = "$target\tovraktool.exe,0" ]'
check "the uninstall entry: InstallLocation" '[ "$(entry_value InstallLocation)" = "$target" ]'
check "the uninstall entry: URLInfoAbout" '[ "$(entry_value URLInfoAbout)" = "$HOMEPAGE" ]'
check "the uninstall entry: HelpLink, the installed manual" \
  '[ "$(entry_value HelpLink)" = "$target\tovraktool-manual.html" ]'
check "the uninstall entry: QuietUninstallString runs it in place, to be waited for" \
  '[ "$(entry_value QuietUninstallString)" = "\"$target\uninstall.exe\" /S _?=$target" ]'
check ".rpd files are the window's, with its icon (registered for the user)" \
  '[ "$(reg_value "$CLASSES\.rpd" "")" = tovraktool.rpd ] &&
   [ "$(reg_value "$CLASSES\tovraktool.rpd\shell\open\command" "")" = "\"$target\tovraktool.exe\" \"%1\"" ] &&
   [ "$(reg_value "$CLASSES\tovraktool.rpd\DefaultIcon" "")" = "$target\tovraktool.exe,0" ]'
size_kib="$(entry_value EstimatedSize)"
shipped_kib=$(($(cat "${SHIPPED[@]/#/$target_unix/}" | wc -c) / 1024))
check "the uninstall entry: EstimatedSize ($((size_kib)) KiB for $shipped_kib KiB shipped)" \
  '[ -n "$size_kib" ] && [ $((size_kib)) -ge "$shipped_kib" ] && [ $((size_kib)) -lt $((shipped_kib * 2)) ]'
check "/ADDTOPATH put the folder at the end of the user's PATH ($(user_path))" \
  '[ "$(user_path)" = "C:\tools;C:\more tools;$target" ]'

window_version="$(wine "$target_unix/tovraktool.exe" --version </dev/null 2>/dev/null | tr -d '\r')"
check "the installed window answers --version ($window_version)" '[ "$window_version" = "tovraktool $VERSION" ]'

# An image opened as the shell opens it: the window, with the image in its image box.
# (Wine's HKCR does not show the user's own classes, so the registered command, checked
# above, is run here with the image for its %1.)
mkdir -p "$WINEPREFIX/drive_c/kit images"
printf '\377\377\152' >"$WINEPREFIX/drive_c/kit images/board.rpd"
wine "$target\tovraktool.exe" 'C:\kit images\board.rpd' </dev/null >/dev/null 2>&1 &
pids+=($!)
opened="$(timeout 60 xdotool search --sync --onlyvisible --name '^tovraktool$' | head -n 1)"
image_box="$(wine "$reader" tovraktool 1053 2>/dev/null | tr -d '\r')"
check "the registered open command starts the window with the image in its image box ($image_box)" \
  '[ -n "$opened" ] && [ "$image_box" = "C:\kit images\board.rpd" ]'
if [ -n "$opened" ]; then
  xdotool windowfocus --sync "$opened" key Escape
  for _ in $(seq 100); do xdotool search --onlyvisible --name '^tovraktool$' >/dev/null || break; sleep 0.1; done
fi

# Over a newer version the installer asks first: silently it ends with status 3 and
# changes nothing; interactively its question defaults to No.
installed="$(snapshot)"
wine reg add "$ENTRY" /v DisplayVersion /d 99.0 /f >/dev/null 2>&1
wine "$setup" /S "/D=$target" </dev/null >/dev/null 2>&1
status=$?
check "the silent installer over a newer version ends with $EXIT_NEWER_INSTALLED (it did with $status), changing nothing" \
  '[ "$status" = "$EXIT_NEWER_INSTALLED" ] && [ "$(snapshot)" = "$installed" ] && [ "$(entry_value DisplayVersion)" = 99.0 ]'
wine "$setup" "/D=$target" </dev/null >/dev/null 2>&1 &
setup_pid=$!
pids+=("$setup_pid")
question="$(timeout 30 xdotool search --sync --onlyvisible --name '^tovraktool Setup$' | head -n 1)"
question_text="$(wine "$reader" "tovraktool Setup" 65535 2>/dev/null | tr -d '\r' | tr '\n' ' ')"
[ -n "$question" ] && xdotool windowfocus --sync "$question" key Return
wait "$setup_pid"
status=$?
check "the interactive one asks ($question_text), and Return (No) ends it with $EXIT_NEWER_INSTALLED (it did with $status)" \
  '[[ "$question_text" == *"tovraktool 99.0 is installed, which is newer than this one ($VERSION)"* ]] &&
   [ "$status" = "$EXIT_NEWER_INSTALLED" ] && [ "$(snapshot)" = "$installed" ]'
wine "$setup" /S /DOWNGRADE /DESKTOPSHORTCUT "/D=$target" </dev/null >/dev/null 2>&1
status=$?
check "/DOWNGRADE installs over it (exit $status), /DESKTOPSHORTCUT with a desktop shortcut" \
  '[ "$status" = 0 ] && [ "$(entry_value DisplayVersion)" = "$VERSION" ] && [ -n "$(desktop_link)" ]'
wine "$setup" /S "/D=$target" </dev/null >/dev/null 2>&1
status=$?
check "an update without options (exit $status) keeps the desktop shortcut and the .rpd files" \
  '[ "$status" = 0 ] && [ -n "$(desktop_link)" ] && [ "$(reg_value "$CLASSES\.rpd" "")" = tovraktool.rpd ]'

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
quiet_uninstall
status=$?
check "the quiet uninstall while the window runs ends with $EXIT_PROGRAM_RUNS (it did with $status)" \
  '[ "$status" = "$EXIT_PROGRAM_RUNS" ]'
# Started without _?=, as a double click starts it: a copy of it runs from the temp folder.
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

# While another program holds tovraktool-cli.exe open (and no program of tovraktool
# runs), the quiet uninstall ends with status 4 and the install stays registered, its
# uninstaller there to be run again.
cat >"$WINEPREFIX/drive_c/hold.js" <<'HOLD'
var fso = new ActiveXObject("Scripting.FileSystemObject");
var held = fso.OpenTextFile(WScript.Arguments(0), 1);
fso.CreateTextFile(WScript.Arguments(1)).Close();
var start = new Date().getTime();
while (fso.FileExists(WScript.Arguments(1)) && new Date().getTime() - start < 60000) {}
held.Close();
HOLD
held_flag="$WINEPREFIX/drive_c/held"
wine cscript //nologo 'C:\hold.js' "$target\tovraktool-cli.exe" 'C:\held' </dev/null >/dev/null 2>&1 &
holder_pid=$!
pids+=("$holder_pid")
for _ in $(seq 100); do [ -e "$held_flag" ] && break; sleep 0.1; done
quiet_uninstall
status=$?
check "the quiet uninstall while another program holds tovraktool-cli.exe ends with $EXIT_FILES_IN_USE (it did with $status)" \
  '[ -e "$held_flag" ] && [ "$status" = "$EXIT_FILES_IN_USE" ]'
check "... the program, its uninstaller and its uninstall entry still there" \
  '[ -f "$target_unix/tovraktool-cli.exe" ] && [ -f "$target_unix/uninstall.exe" ] && [ "$(entry_value Publisher)" = "$PUBLISHER" ]'
rm -f "$held_flag"
wait "$holder_pid"

# A port remembered in the install folder (as an earlier version kept it there): the
# quiet uninstall keeps the settings, in %APPDATA%\tovraktool, and when it returns 0 it
# has taken everything away; the folder, with the uninstaller, follows once it has ended.
printf 'COM9\r\n' >"$target_unix/tovraktool.ini"
quiet_uninstall
status=$?
menu_left() { [ -n "$(find "$WINEPREFIX/drive_c/users" -path '*Start Menu/Programs/tovraktool*' | head -n 1)" ]; }
left="$(cd "$target_unix" 2>/dev/null && ls | grep -vx uninstall.exe | tr '\n' ' ')"
check "the quiet uninstall ends with 0 (it did with $status), everything gone when it returns${left:+ (left: $left)}" \
  '[ "$status" = 0 ] && [ -z "$left" ] && ! menu_left && [ -z "$(desktop_link)" ] && [ -z "$(entry_value DisplayName)" ]'
check "... the .rpd files no longer the window's" \
  '[ -z "$(reg_value "$CLASSES\.rpd" "")" ] && [ -z "$(reg_value "$CLASSES\tovraktool.rpd\shell\open\command" "")" ]'
for _ in $(seq 150); do [ -e "$target_unix" ] || break; sleep 0.1; done
check "... and the folder with its uninstaller once it has ended" '[ ! -e "$target_unix" ]'
kept="$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Roaming/tovraktool/tovraktool.ini' | head -n 1)"
check "the remembered port was kept in %APPDATA%\\tovraktool" '[ -n "$kept" ] && [ "$(head -c 4 "$kept")" = COM9 ]'
check "the folder is out of the user's PATH again ($(user_path))" '[ "$(user_path)" = "C:\tools;C:\more tools" ]'
exit $((failures > 0))
