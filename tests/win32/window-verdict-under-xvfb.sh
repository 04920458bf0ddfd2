#!/usr/bin/env bash
# window-verdict-under-xvfb.sh SIM TOVRAKTOOL_EXE WINDOW_TEXT_EXE OUT_DIR
#
# The Windows window under Wine on an X server of its own, against a simulated bridge
# that stores page 3 of sector 0 wrongly while it answers "pass": a job through BEGIN
# (VERIFY checked, as at the start) reads that page back different, and the log view
# ends with the check's lines, the power-down request, the verdict that the flash does
# not hold the image and, as the kit was erased and BEGIN stays disabled, how to go on;
# the progress bar stands full (the read-back ran to its last page) and reads "failed".
set -euo pipefail
sim="$1" exe="$2" reader="$3" out="$4"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-window-verdict.XXXXXX")"
# A fresh prefix of its own: its desktop must belong to this X server.
export WINEPREFIX="$out/wine-prefix-window-verdict"
export WINEDEBUG=-all

readonly COM=COM11
readonly DLG_W_DU=394 DLG_H_DU=196
readonly ID_LOG=1055 ID_BEGIN=1056 ID_PROGRESS=1060
SIM_ARGS=(--corrupt 0:3)
# The log view's last lines after the job, in this order.
readonly SHOWN="100.00% complete
6 of 6 pages checked
mismatch: sector 0, page 3
1 page differs
Pls power-down the gadget for the next step.
The flash does NOT hold the image: 1 page differs (sector 0, page 3).
Power the kit down and up, then flash it again.
BEGIN stays disabled, as the kit was erased. To flash it again:
close this window, power the kit down and up, start tovraktool again."

readonly SESSION_NAME=window-verdict-under-xvfb.sh
# shellcheck source=window-session.sh
. "$here/window-session.sh"

# Six pages shaped like a raw image (padding, then the sync byte), none of them blank.
mkdir "$work/run"
{
  printf '\377%.0s' $(seq 32)
  printf 'j'
  printf 'Z%.0s' $(seq $((6 * 256 - 33)))
} >"$work/run/image.rpd"
(cd "$work/run" && exec wine "$exe" >"$work/window.out" 2>&1) &
pids+=($!)
window="$(timeout 60 xdotool search --sync --onlyvisible --name '^tovraktool$' | head -n 1)" ||
  fail "the window did not appear"
eval "$(xdotool getwindowgeometry --shell "$window")"  # X, Y, WIDTH, HEIGHT of the client
click_du() {
  xdotool mousemove --sync $((X + $1 * WIDTH / DLG_W_DU)) $((Y + $2 * HEIGHT / DLG_H_DU)) click 1
  sleep 0.3
}
# The reader's stdout is in text mode: its line ends come as CR LF.
read_control() { wine "$reader" tovraktool "$@" 2>/dev/null | tr -d '\r' || true; }

click_du 70 13            # the port box's edit field
xdotool key End shift+Home BackSpace
xdotool type --delay 15 "$COM"
click_du 150 29           # the image box
xdotool type --delay 15 "$(winepath -w "$work/run/image.rpd" 2>/dev/null)"
click_du 363 51           # BEGIN

# The go-on lines are the last the job writes; its end (the bar's end text) comes after
# them, so the log view is read once the bar has ended.
for _ in $(seq 240); do
  case "$(read_control "$ID_PROGRESS")" in done | stopped | failed) break ;; esac
  sleep 0.5
done
log="$(read_control "$ID_LOG")"
case "$log" in
  *"$SHOWN") ;;
  *) fail "the log view does not end with the verdict and how to go on; it reads: $log" ;;
esac
grep -q "^FRAME 03 0 3 " "$work/transcript" || fail "page 3 was not read back"
[ "$(read_control "$ID_BEGIN" enabled)" = 0 ] || fail "BEGIN came back after the erase"
# Full: the read-back ran to its last page. (Its colour, the error state, is checked by
# the window test that keeps to the wrong port, where the system keeps the states.)
read -r pos top _ <<<"$(read_control "$ID_PROGRESS" progress)"
[ "$(read_control "$ID_PROGRESS")" = failed ] && [ "${pos:-}" = "${top:-}" ] && [ "${top:-0}" -gt 1 ] ||
  fail "at the end of the job the progress bar reads: $(read_control "$ID_PROGRESS" progress) '$(read_control "$ID_PROGRESS")'"
echo "the window ended the job with the verdict on page 3 through $COM"
