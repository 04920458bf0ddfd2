#!/usr/bin/env bash
# window-any-name-under-xvfb.sh SIM TOVRAKTOOL_EXE WINDOW_TEXT_EXE IMAGE OUT_DIR
#
# The Windows window under Wine on an X server of its own, installed in a folder whose
# name lies outside every ANSI code page ("Werkzeug テスト\tovraktool") and started
# there, with two images beside it whose names do too. Twice: BROWSE opens the chooser
# in that folder, an image is picked there with the keyboard, and its whole name must
# stand in the image box. The first one is removed before BEGIN, and the log view must
# name it in "File not found: "; the second is flashed through the simulated bridge, and
# the simulated flash must then hold it. Exit 77 (skipped) when IMAGE is missing.
set -euo pipefail
sim="$1" exe="$2" reader="$3" image="$4" out="$5"
if [ ! -f "$image" ]; then
  echo "skipped: the real image $image is missing"
  exit 77
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-window-names.XXXXXX")"
# A fresh prefix of its own: its desktop must belong to this X server.
export WINEPREFIX="$out/wine-prefix-window-names"
export WINEDEBUG=-all

readonly COM=COM7
readonly DLG_W_DU=394 DLG_H_DU=196
readonly COMPLETE_TEXT="Pls power-down the gadget for the next step."
readonly FLASHED="Bild-ä-テスト.rpd" MISSING="fehlt-ä-テスト.rpd"

readonly SESSION_NAME=window-any-name-under-xvfb.sh
# shellcheck source=window-session.sh
. "$here/window-session.sh"

install="$work/Werkzeug テスト/tovraktool"
mkdir -p "$install"
cp "$exe" "$install/tovraktool.exe"
ln -s "$(readlink -f "$image")" "$install/$FLASHED"
ln -s "$(readlink -f "$image")" "$install/$MISSING"
install_windows="$(winepath -w "$install" 2>/dev/null)"

window_pid=""
X=0 Y=0 WIDTH=0 HEIGHT=0
start_window() {
  (cd "$install" && exec wine ./tovraktool.exe >"$work/window.out" 2>&1) &
  window_pid=$!
  pids+=("$window_pid")
  local window
  window="$(timeout 60 xdotool search --sync --onlyvisible --name '^tovraktool$' | head -n 1)" ||
    fail "the window did not appear"
  eval "$(xdotool getwindowgeometry --shell "$window")"
}
click_du() {
  xdotool mousemove --sync $((X + $1 * WIDTH / DLG_W_DU)) $((Y + $2 * HEIGHT / DLG_H_DU)) click 1
  sleep 0.3
}
control_text() { wine "$reader" tovraktool "$1" 2>/dev/null || true; }

# Types the port, opens BROWSE's chooser and picks the folder's first (Home) or last
# (End) entry from its list; the image box must then hold that file's whole name.
pick_image() {
  local key="$1" expected="$2" chooser
  click_du 70 13           # the port box's edit field
  xdotool key End shift+Home BackSpace
  xdotool type --delay 15 "$COM"
  sleep 0.2
  click_du 363 29          # BROWSE
  chooser="$(timeout 20 xdotool search --sync --onlyvisible --name '^Navigate to' | head -n 1)" ||
    fail "BROWSE opened no file chooser"
  sleep 0.5
  # From the file name box back to the list of the folder the chooser opened in.
  xdotool windowfocus --sync "$chooser" key shift+Tab
  sleep 0.3
  xdotool key "$key"
  sleep 0.3
  xdotool key Return
  for _ in $(seq 50); do xdotool search --onlyvisible --name '^Navigate to' >/dev/null || break; sleep 0.1; done
  sleep 0.5
  local shown
  shown="$(control_text 1053)"
  [ "$shown" = "$expected" ] || fail "the image box holds \"$shown\", not \"$expected\""
}

close_window() {
  click_du 363 182         # EXIT: no job runs, the window closes at once
  for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$window_pid" 2>/dev/null && fail "EXIT did not close the window"
  return 0
}

# The first: picked, then gone before BEGIN; the log view names it.
start_window
pick_image End "$install_windows\\$MISSING"
rm "$install/$MISSING"
click_du 363 51            # BEGIN
log=""
for _ in $(seq 50); do
  log="$(control_text 1055)"
  case "$log" in *"File not found: "*) break ;; esac
  sleep 0.2
done
case "$log" in
  *"File not found: $install_windows\\$MISSING"*) ;;
  *) fail "the log view does not name the missing image; it reads: $log" ;;
esac
close_window

# The second: flashed.
start_window
pick_image Home "$install_windows\\$FLASHED"
click_du 363 51            # BEGIN
for _ in $(seq 240); do
  log="$(control_text 1055)"
  case "$log" in *"$COMPLETE_TEXT"*) break ;; esac
  sleep 0.5
done
case "$log" in
  *"100.00% complete"*"$COMPLETE_TEXT"*) ;;
  *) fail "no completion text; the log view reads: $log" ;;
esac
for _ in $(seq 100); do tail -n 1 "$work/transcript" | grep -q '^AT AT' && break; sleep 0.1; done
sleep 1.5  # the reply of the last "AT" is awaited for 200 ms before the job ends

image_bytes="$(stat -c %s "$image")"
cmp -n "$image_bytes" "$work/flash.bin" "$image" || fail "the flash does not hold the image"
if [ "$(tail -c +$((image_bytes + 1)) "$work/flash.bin" | tr -d '\377' | wc -c)" -ne 0 ]; then
  fail "the flash holds more than the image"
fi
close_window
echo "the window in $install_windows named $MISSING and flashed $FLASHED through $COM"
