#!/usr/bin/env bash
# window-under-xvfb.sh SIM TOVRAKTOOL_EXE WINDOW_TEXT_EXE IMAGE OUT_DIR CLI_EXE FAKE_PORT_EXE
#
# The Windows window under Wine on an X server of its own: started in an empty
# folder, centred on the screen, with a CH340 adapter on COM3 in the device registry
# (fake_port) and a Bluetooth port on COM17: the port list offers COM1 to COM19 with COM3
# described in its place and COM17 marked as a Bluetooth port; a
# COM port that does not exist typed into the port box, BROWSE cancelled ("file
# error"), a text file's path typed into the image box and BEGIN's question about it
# answered No with Return (nothing sent to the bridge), IMAGE's path typed into the
# image box, BEGIN clicked with the mouse: the job ends before the erase with the port's
# texts (laid out left of the log view's scroll bar), the hint at the connection check
# last, and gives BEGIN back; the
# simulated bridge's COM port typed instead (remembered in
# %APPDATA%\tovraktool\tovraktool.ini, where tovraktool-cli started in another empty
# folder finds it and verifies the flash through it), BEGIN clicked again, and the job
# followed through the check of VERIFY (checked at the start) to "All N pages match" and
# the power-down request, with Return and Esc pressed and answered No on the way; the
# simulated flash must then hold the image. The progress bar under the log view is
# empty at the start, stands empty in the error state after the job on the wrong port,
# moves in the page loop, is paused while the abort question is open, and is full and
# normal at the end. Leaves a picture of
# the finished window in OUT_DIR/window-win32.png. Exit 77 (skipped) when IMAGE is
# missing.
set -euo pipefail
sim="$1" exe="$2" reader="$3" image="$4" out="$5" cli="$6" fake_port="$7"
if [ ! -f "$image" ]; then
  echo "skipped: the real image $image is missing"
  exit 77
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-window.XXXXXX")"
# A fresh prefix of its own: its desktop must belong to this X server, whatever the
# console tests that run meanwhile started in theirs.
export WINEPREFIX="$out/wine-prefix-window"
export WINEDEBUG=-all

readonly COM=COM6 WRONG_COM=COM97
readonly SCREEN_W=1024 SCREEN_H=768
readonly DLG_W_DU=394 DLG_H_DU=196
readonly COMPLETE_TEXT="Pls power-down the gadget for the next step."
readonly IDC_PROGRESS=1060
# The progress bar as "POS MAX STATE" (state 1 normal, 2 error, 3 paused), and its text.
bar() { wine "$reader" tovraktool "$IDC_PROGRESS" progress 2>/dev/null | tr -d '\r' || true; }
bar_text() { wine "$reader" tovraktool "$IDC_PROGRESS" 2>/dev/null | tr -d '\r' || true; }

readonly SESSION_NAME=window-under-xvfb.sh
# shellcheck source=window-session.sh
. "$here/window-session.sh"
wine "$fake_port" add COM3 "USB-SERIAL CH340" >/dev/null 2>&1 || fail "fake_port could not add COM3"
wine "$fake_port" add-bluetooth COM17 "Standard Serial over Bluetooth link" >/dev/null 2>&1 ||
  fail "fake_port could not add COM17"

# An empty current folder (the settings file is written there) and a neutral name for
# the image, which the picture shows.
mkdir "$work/run"
ln -s "$(readlink -f "$image")" "$work/run/image.rpd"
image_windows="$(winepath -w "$work/run/image.rpd" 2>/dev/null)"
(cd "$work/run" && exec wine "$exe" >"$work/window.out" 2>&1) &
window_pid=$!
pids+=("$window_pid")

window="$(timeout 60 xdotool search --sync --onlyvisible --name '^tovraktool$' | head -n 1)" ||
  fail "the window did not appear"
[ "$(bar)" = "0 1 1" ] && [ -z "$(bar_text)" ] ||
  fail "before any job the progress bar reads: $(bar) '$(bar_text)'"
# COM1 to COM19, each once, the adapter's Device Manager name on COM3.
ports="$(wine "$reader" tovraktool 1057 items 2>/dev/null | tr -d '\r')"
n=0
while IFS= read -r entry; do
  n=$((n + 1))
  case "$entry" in "COM$n" | "COM$n  -  "*) ;; *) fail "entry $n of the port list is '$entry'" ;; esac
done <<<"$ports"
[ "$n" = 19 ] && [ "$(sed -n 3p <<<"$ports")" = "COM3  -  USB-SERIAL CH340" ] &&
  [ "$(sed -n 17p <<<"$ports")" = "COM17  -  Standard Serial over Bluetooth link (Bluetooth port)" ] ||
  fail "the port list reads: $(echo "$ports" | tr '\n' '|')"
wine "$fake_port" remove COM17 >/dev/null 2>&1
eval "$(xdotool getwindowgeometry --shell "$window")"  # X, Y, WIDTH, HEIGHT of the client
# Centred on the screen when first shown: the client's centre within the frame's
# margin of the screen's centre (the frame is not part of the client).
readonly CENTRE_SLACK=40
dx=$((X + WIDTH / 2 - SCREEN_W / 2)) dy=$((Y + HEIGHT / 2 - SCREEN_H / 2))
if [ "${dx#-}" -gt "$CENTRE_SLACK" ] || [ "${dy#-}" -gt "$CENTRE_SLACK" ]; then
  fail "the window is not centred: client ${WIDTH}x${HEIGHT} at $X,$Y on ${SCREEN_W}x${SCREEN_H}"
fi
# A point in dialog units, as the pixels of this window's font have it.
click_du() {
  xdotool mousemove --sync $((X + $1 * WIDTH / DLG_W_DU)) $((Y + $2 * HEIGHT / DLG_H_DU)) click 1
  sleep 0.3
}
type_text() { xdotool type --delay 15 "$1"; sleep 0.2; }

click_du 70 13            # the port box's edit field
xdotool key End shift+Home BackSpace
type_text "$WRONG_COM"
# BROWSE opens the file chooser with its title; cancelling it puts "file error" into
# the image box.
click_du 363 29           # BROWSE
chooser="$(timeout 20 xdotool search --sync --onlyvisible \
  --name '^Navigate to the desired folder then select a file$' | head -n 1)" ||
  fail "BROWSE opened no file chooser with its title"
xdotool windowfocus --sync "$chooser" key Escape
for _ in $(seq 50); do xdotool search --onlyvisible --name '^Navigate to' >/dev/null || break; sleep 0.1; done
[ "$(wine "$reader" tovraktool 1053 2>/dev/null)" = "file error" ] ||
  fail "a cancelled choice left the image box as: $(wine "$reader" tovraktool 1053 2>/dev/null)"

# A text file is asked about before anything is sent; Return gives No, which leaves the
# window ready for another image.
printf 'Release notes\n' >"$work/run/notes.txt"
click_du 150 29           # the image box
xdotool key End shift+Home BackSpace
type_text "$(winepath -w "$work/run/notes.txt" 2>/dev/null)"
click_du 363 51           # BEGIN
question=""
for _ in $(seq 100); do
  question="$(xdotool search --onlyvisible --name '^tovraktool$' | grep -vx "$window" | head -n 1 || true)"
  [ -n "$question" ] && break
  sleep 0.1
done
[ -n "$question" ] || fail "BEGIN with a text file asked no question"
# The reader's stdout is in text mode: its line ends come as CR LF.
asked="$(wine "$reader" tovraktool 65535 2>/dev/null | tr -d '\r' || true)"
[ "$asked" = "$(printf 'notes.txt does not look like raw programming data (.rpd) for this kit.\nWrite it anyway?')" ] ||
  fail "the question about the text file reads: $asked"
xdotool windowfocus --sync "$question" key Return
for _ in $(seq 50); do
  xdotool search --onlyvisible --name '^tovraktool$' | grep -qvx "$window" || break
  sleep 0.1
done
log="$(wine "$reader" tovraktool 1055 2>/dev/null || true)"
case "$log" in
  "notes.txt does not look like raw programming data (.rpd) for this kit."*"It looks like text."*) ;;
  *) fail "after No the log view reads: $log" ;;
esac
[ ! -s "$work/transcript" ] || fail "the text file's question was not asked before the port: $(cat "$work/transcript")"

click_du 150 29           # the image box
xdotool key End shift+Home BackSpace
type_text "$image_windows"
click_du 363 51           # BEGIN

# A port that does not exist: the job ends before anything was sent, the log keeps its
# texts, and BEGIN comes back.
log=""
for _ in $(seq 60); do
  log="$(wine "$reader" tovraktool 1055 2>/dev/null || true)"
  case "$log" in *"Cannot open serial port : $WRONG_COM"*) break ;; esac
  sleep 0.25
done
case "$log" in
  "begin..."*"Cannot open serial port : $WRONG_COM"*"Section 6.5"*) ;;
  *) fail "a wrong port did not end the job with its texts; the log view reads: $log" ;;
esac
# The reason line points at the connection check, last.
for _ in $(seq 40); do
  log="$(wine "$reader" tovraktool 1055 2>/dev/null | tr -d '\r' || true)"
  [ "$(tail -n 1 <<<"$log")" = "Check the connection, in the log view's context menu, may tell why." ] && break
  sleep 0.25
done
[ "$(tail -n 1 <<<"$log")" = "Check the connection, in the log view's context menu, may tell why." ] ||
  fail "the lines after the failed job do not end with the hint at the connection check: $log"
[ -s "$work/transcript" ] && fail "the bridge heard something from the run on the wrong port"
for _ in $(seq 40); do [ "$(bar_text)" = failed ] && break; sleep 0.25; done
read -r pos top state <<<"$(bar)"
[ "$(bar_text)" = failed ] && [ "$pos $top" = "0 1" ] ||
  fail "after the job on the wrong port the progress bar reads: $(bar) '$(bar_text)'"
# Wine's progress bar keeps no state (PBM_GETSTATE answers normal whatever was set): the
# states are checked where the system keeps them.
states_kept=""
case "$state" in
  2) states_kept=yes ;;
  1) echo "note: this system's progress bar keeps no state; its states are not checked" ;;
  *) fail "after the job on the wrong port the progress bar's state is $state" ;;
esac
# The reason line is longer than the log view is wide: it wraps where the vertical
# scroll bar begins, so no letter of it lies under the bar.
read -r text_left text_right bar_left < <(wine "$reader" tovraktool 1055 layout 2>/dev/null | tr -d '\r') ||
  fail "the log view's layout could not be read"
[ "$text_left" -ge 0 ] && [ "$text_left" -lt "$text_right" ] && [ "$text_right" -le "$bar_left" ] ||
  fail "the log view lays its lines out from $text_left to $text_right, its scroll bar begins at $bar_left"
click_du 70 13            # the port box: the right port
xdotool key End shift+Home BackSpace
type_text "$COM"
click_du 363 51           # BEGIN again: the port box loses the focus first

# In the page loop, Return (on EXIT, which has the focus after BEGIN) and Esc each ask
# EXIT's question; No leaves the job running.
for _ in $(seq 120); do
  case "$(wine "$reader" tovraktool 1055 2>/dev/null || true)" in *Flashing*) break ;; esac
  sleep 0.25
done
# The bar moves with the pages.
moving=""
for _ in $(seq 40); do
  read -r pos top state <<<"$(bar)"
  case "$(bar_text)" in
    *%) if [ "${pos:-0}" -gt 0 ] && [ "$pos" -lt "$top" ] && [ "$state" = 1 ]; then moving=yes; break; fi ;;
  esac
  sleep 0.25
done
[ -n "$moving" ] || fail "the progress bar did not move in the page loop: $(bar) '$(bar_text)'"
for key in Return Escape; do
  xdotool windowfocus --sync "$window" key "$key"
  alert="$(timeout 20 xdotool search --sync --onlyvisible --name '^Alert$' | head -n 1)" ||
    fail "$key during the job asked no question"
  read -r _ _ state <<<"$(bar)"
  [ -z "$states_kept" ] || [ "$state" = 3 ] || fail "while the question is open the progress bar reads: $(bar)"
  xdotool windowfocus --sync "$alert" key n
  for _ in $(seq 50); do xdotool search --onlyvisible --name '^Alert$' >/dev/null || break; sleep 0.1; done
  kill -0 "$window_pid" 2>/dev/null || fail "the window closed after $key and No"
  read -r _ _ state <<<"$(bar)"
  [ "$state" = 1 ] || fail "after No the progress bar reads: $(bar)"
done

log=""
for _ in $(seq 240); do
  log="$(wine "$reader" tovraktool 1055 2>/dev/null || true)"
  case "$log" in *"$COMPLETE_TEXT"*) break ;; esac
  sleep 0.5
done
# VERIFY was checked: the check's result, and the power-down request last.
case "$log" in
  "100.00% complete"*"All 1996 pages match"*"$COMPLETE_TEXT") ;;
  *) fail "no checked completion text; the log view reads: $log" ;;
esac
grep -q '^FRAME 03 7 203 0' "$work/transcript" || fail "the check did not read the last page back"
# Full and normal once the job has ended (its end comes after its last text).
for _ in $(seq 40); do
  read -r pos top state <<<"$(bar)"
  [ "$pos" = "$top" ] && [ "$top" -gt 1 ] && [ "$state" = 1 ] && [ "$(bar_text)" = done ] && break
  sleep 0.25
done
[ "$pos" = "$top" ] && [ "$top" -gt 1 ] && [ "$state" = 1 ] && [ "$(bar_text)" = done ] ||
  fail "at the end of the job the progress bar reads: $(bar) '$(bar_text)'"
# The closing sequence follows the completion text: the leave frame, then "AT".
for _ in $(seq 100); do tail -n 1 "$work/transcript" | grep -q '^AT AT' && break; sleep 0.1; done
grep -q '^FRAME 99' "$work/transcript" || fail "no closing frame in the transcript"
sleep 1.5  # the reply of that "AT" is awaited for 200 ms before the job ends

image_bytes="$(stat -c %s "$image")"
cmp -n "$image_bytes" "$work/flash.bin" "$image" || fail "the flash does not hold the image"
if [ "$(tail -c +$((image_bytes + 1)) "$work/flash.bin" | tr -d '\377' | wc -c)" -ne 0 ]; then
  fail "the flash holds more than the image"
fi
# Neither file of the current folder exists: the port went to %APPDATA%, and the
# command line in another folder takes it from there.
[ ! -e "$work/run/tovraktool.ini" ] || fail "the port was written into the current folder"
user_ini="$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Roaming/tovraktool/tovraktool.ini' | head -n 1)"
[ -n "$user_ini" ] && [ "$(head -c 4 "$user_ini")" = "$COM" ] ||
  fail "the port was not remembered in %APPDATA%\\tovraktool\\tovraktool.ini"

import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/window-win32.png"

click_du 363 182          # EXIT: no job runs, the window closes at once
for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$window_pid" 2>/dev/null && fail "EXIT did not close the window"
mkdir "$work/elsewhere"
(cd "$work/elsewhere" && wine "$cli" verify "$image_windows" >"$work/verify.out" 2>&1 </dev/null) ||
  fail "tovraktool-cli verify without --port in another folder: $(tail -n 5 "$work/verify.out")"
grep -q "all pages match" "$work/verify.out" || fail "verify without --port: $(tail -n 5 "$work/verify.out")"
echo "the window flashed $(basename "$image") through $COM; picture in $out/window-win32.png"
