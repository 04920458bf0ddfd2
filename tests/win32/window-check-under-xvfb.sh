#!/usr/bin/env bash
# window-check-under-xvfb.sh SIM TOVRAKTOOL_EXE WINDOW_TEXT_EXE OUT_DIR
#
# "Check the connection" in the Windows window under Wine on an X server of its own,
# against the simulated bridge behind a COM port typed into the port box: chosen from
# the system menu with the keyboard (Alt+Space, the last items), it fills the log view
# with one line per check and the verdict last, BEGIN comes back, and flash mode is
# never entered; then "Check the connection and read a page", chosen from the log view's
# context menu (Shift+F10), reads the page, entering flash mode and leaving it again.
# After a job that sent its erase frame no check starts; EXIT then closes the window at
# once.
set -euo pipefail
sim="$1" exe="$2" reader="$3" out="$4"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-window-check.XXXXXX")"
# A fresh prefix of its own: its desktop must belong to this X server.
export WINEPREFIX="$out/wine-prefix-window-check"
export WINEDEBUG=-all

readonly COM=COM10
readonly DLG_W_DU=394 DLG_H_DU=196
readonly ID_LOG=1055 ID_BEGIN=1056
readonly PASSED="Verdict: every check passed: the bridge answers on $COM"
readonly COMPLETE_TEXT="Pls power-down the gadget for the next step."

readonly SESSION_NAME=window-check-under-xvfb.sh
# shellcheck source=window-session.sh
. "$here/window-session.sh"

mkdir "$work/run"
start_window() {
  (cd "$work/run" && exec wine "$exe" >"$work/window.out" 2>&1) &
  window_pid=$!
  pids+=("$window_pid")
  window="$(timeout 60 xdotool search --sync --onlyvisible --name '^tovraktool$' | head -n 1)" ||
    fail "the window did not appear"
  eval "$(xdotool getwindowgeometry --shell "$window")"  # X, Y, WIDTH, HEIGHT of the client
}
click_du() {
  xdotool mousemove --sync $((X + $1 * WIDTH / DLG_W_DU)) $((Y + $2 * HEIGHT / DLG_H_DU)) click 1
  sleep 0.3
}
# The reader's stdout is in text mode: its line ends come as CR LF.
log_text() { wine "$reader" tovraktool "$ID_LOG" 2>/dev/null | tr -d '\r' || true; }
begin_enabled() { [ "$(wine "$reader" tovraktool "$ID_BEGIN" enabled 2>/dev/null | tr -d '\r')" = 1 ]; }
type_port() {
  click_du 70 13            # the port box's edit field
  xdotool key End shift+Home BackSpace
  xdotool type --delay 15 "$COM"
  sleep 0.2
}
# Waits for the verdict line, the last line of the checks, and for BEGIN to come back.
await_verdict() {
  local log=""
  for _ in $(seq 120); do
    log="$(log_text)"
    case "$(tail -n 1 <<<"$log")" in Verdict:*) begin_enabled && break ;; esac
    sleep 0.25
  done
  begin_enabled || fail "BEGIN did not come back after the checks; the log view reads: $log"
  [ "$(tail -n 1 <<<"$log")" = "$PASSED" ] || fail "the checks ended with: $log"
  # Every line but the last is one check with its verdict word.
  while IFS= read -r line; do
    case "$line" in "ok   "* | "info "* | "n/a  "* | "skip "*) ;; *) fail "a line of the checks reads: $line" ;; esac
  done < <(sed '$d' <<<"$log" | sed '/^$/d')
  grep -q "^ok   bridge on $COM" <<<"$log" || fail "no bridge check passed; the log view reads: $log"
  checks_log="$log"
}
flash_mode_entered() { grep -q '^AT AT+FLASH' "$work/transcript"; }

start_window
type_port
# The system menu, from the keyboard: its last item is the page read, the one above it
# the check alone.
xdotool windowfocus --sync "$window" key alt+space
sleep 0.5
xdotool key Up Up Return
sleep 0.2
await_verdict
grep -q "^skip page read on $COM" <<<"$checks_log" || fail "the page was read unasked: $checks_log"
flash_mode_entered && fail "the check without the page read entered flash mode"

# The log view's context menu: the page read, its last item.
click_du 150 100           # the log view
xdotool key shift+F10
sleep 0.5
xdotool key Up Return
await_verdict
grep -q "^ok   page read on $COM" <<<"$checks_log" || fail "no page was read: $checks_log"
flash_mode_entered || fail "the page read did not enter flash mode"
tail -n 1 "$work/transcript" | grep -q '^AT AT' || fail "flash mode was not left: $(tail -n 3 "$work/transcript")"

# A job that sent its erase frame leaves BEGIN disabled, and no check starts after it.
printf '\377%.0s' $(seq 32) >"$work/run/image.rpd"
printf 'j%0223d' 0 >>"$work/run/image.rpd"
click_du 150 29           # the image box
xdotool type --delay 15 "$(winepath -w "$work/run/image.rpd" 2>/dev/null)"
click_du 363 51           # BEGIN
log=""
for _ in $(seq 120); do
  log="$(log_text)"
  case "$log" in *"$COMPLETE_TEXT") break ;; esac
  sleep 0.5
done
case "$log" in *"$COMPLETE_TEXT") ;; *) fail "the job did not complete; the log view reads: $log" ;; esac
begin_enabled && fail "BEGIN came back after the erase"
# The system menu's last item (the page read, or the pace's when the keyboard passes
# over grayed items) starts nothing.
xdotool windowfocus --sync "$window" key alt+space
sleep 0.5
xdotool key Up Return
sleep 1
[ "$(log_text)" = "$log" ] || fail "a check started after the erase; the log view reads: $(log_text)"

click_du 363 182          # EXIT: no job runs, the window closes at once
for _ in $(seq 100); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$window_pid" 2>/dev/null && fail "EXIT after the checks did not close the window"
echo "the window checked the connection on $COM"
