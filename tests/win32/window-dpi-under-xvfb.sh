#!/usr/bin/env bash
# window-dpi-under-xvfb.sh SIM TOVRAKTOOL_EXE WINDOW_TEXT_EXE IMAGE OUT_DIR FAKE_PORT_EXE
#
# The Windows window under Wine, as it opens at 96 and at 144 DPI (LogPixels of the
# prefix) and after a change of DPI to the other one (WM_DPICHANGED, which Wine does
# not send by itself, sent from outside): every control lies inside the client area,
# no two overlap, each label's, button's and the check box's text fits its box in the
# dialog's face at that DPI, the port list drops down over several boxes' heights
# (not just its own), the progress bar stands under the log view and as wide as it,
# the log view lays its lines out left of its scroll bar, the
# window at 144 DPI is about half as large again as at 96, and every control not fitted
# to its text stands after the change exactly where it stands in a window opened at
# that DPI. Then, with no
# settings file and one adapter in the port list (a CH340 on COM6, behind which stands
# the simulated bridge), the port box shows COM6 and BEGIN, clicked without the port box
# ever having the focus, opens COM6: the bridge hears the job. Exit 77 (skipped) when
# IMAGE is missing.
set -euo pipefail
sim="$1" exe="$2" reader="$3" image="$4" out="$5" fake_port="$6"
if [ ! -f "$image" ]; then
  echo "skipped: the real image $image is missing"
  exit 77
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-window-dpi.XXXXXX")"
export WINEPREFIX="$out/wine-prefix-window-dpi"
export WINEDEBUG=-all

readonly COM=COM6
readonly IDC_LOG=1055 IDC_BEGIN=1056 IDC_PORT=1057 IDC_VERIFY=1059
# The check box's square and its gap before the text, in pixels at 96 DPI.
readonly CHECK_ROOM_96=17
# The port list shows at least this many boxes' heights when it drops down.
readonly LIST_ROWS=5
readonly SESSION_NAME=window-dpi-under-xvfb.sh
# shellcheck source=window-session.sh
. "$here/window-session.sh"
mkdir "$work/run"

# The DPI Wine draws at, as its two places in the registry give it; the server is
# restarted, so that every program reads it anew, and the adapter put back.
set_dpi() {
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  wine reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' \
    /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  "$root/scripts/wine-prefix.sh" down
  "$root/scripts/wine-prefix.sh" up
  # The device map is volatile: the adapter is written anew with every start of the
  # server.
  wine "$fake_port" remove "$COM" >/dev/null 2>&1 || true
  wine "$fake_port" add "$COM" "USB-SERIAL CH340" >/dev/null 2>&1 || fail "fake_port could not add $COM"
}

start_window() {
  (cd "$work/run" && exec wine "$exe" >"$work/window.out" 2>&1) &
  window_pid=$!
  pids+=("$window_pid")
  window="$(timeout 60 xdotool search --sync --onlyvisible --name '^tovraktool$' | head -n 1)" ||
    fail "the window did not appear"
  sleep 0.5
}

stop_window() {
  kill "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
  for _ in $(seq 50); do xdotool search --onlyvisible --name '^tovraktool$' >/dev/null || break; sleep 0.1; done
}

# The controls at DPI $1 as the reader gives them; $2 says when.
check_layout() {
  local dpi="$1" when="$2" listing
  listing="$(wine "$reader" tovraktool 0 controls "$dpi" 2>/dev/null | tr -d '\r')" ||
    fail "$when: the window's controls could not be read"
  awk -v dpi="$dpi" -v list_rows="$LIST_ROWS" -v verify="$IDC_VERIFY" -v check96="$CHECK_ROOM_96" -v when="$when" '
    $1 == "client" { w = $2; h = $3; next }
    {
      n++; id[n] = $1; cls[n] = $2; l[n] = $3; t[n] = $4; r[n] = $5; b[n] = $6
      if ($3 < 0 || $4 < 0 || $5 > w || $6 > h || $3 >= $5 || $4 >= $6)
        bad = bad sprintf("%s: control %s (%d,%d)-(%d,%d) is not inside the client area %dx%d\n", when, $1, $3, $4, $5, $6, w, h)
      room = $5 - $3
      if ($1 == verify) room -= int(check96 * dpi / 96 + 0.5)
      if (($2 == "Static" || $2 == "Button") && ($7 > room || $8 > $6 - $4))
        bad = bad sprintf("%s: the text of control %s takes %dx%d, its box gives %dx%d\n", when, $1, $7, $8, room, $6 - $4)
      if ($2 == "ComboBox" && $9 - $4 < list_rows * ($6 - $4))
        bad = bad sprintf("%s: the port list drops down to %d only, from %d\n", when, $9, $4)
    }
    END {
      if (n < 10) bad = bad sprintf("%s: only %d controls\n", when, n)
      # The progress bar stands under the log view, as wide as it.
      for (i = 1; i <= n; i++) { if (id[i] == 1055) lg = i; if (id[i] == 1060) pb = i }
      if (!lg || !pb || t[pb] < b[lg] || l[pb] != l[lg] || r[pb] != r[lg])
        bad = bad sprintf("%s: the progress bar does not stand under the log view, as wide as it\n", when)
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
        if (l[i] < r[j] && l[j] < r[i] && t[i] < b[j] && t[j] < b[i])
          bad = bad sprintf("%s: controls %s and %s overlap\n", when, id[i], id[j])
      printf "%s", bad
      exit bad != ""
    }' <<<"$listing" >&2 || fail "the layout $when is broken: $(tr '\n' '|' <<<"$listing")"
  local text_left text_right bar_left
  read -r text_left text_right bar_left < <(wine "$reader" tovraktool "$IDC_LOG" layout 2>/dev/null | tr -d '\r') ||
    fail "$when: the log view's layout could not be read"
  [ "$text_left" -ge 0 ] && [ "$text_left" -lt "$text_right" ] && [ "$text_right" -le "$bar_left" ] ||
    fail "$when: the log view lays its lines out from $text_left to $text_right, its scroll bar begins at $bar_left"
  client_width="$(awk '$1 == "client" { print $2 }' <<<"$listing")"
  # The places and sizes of the controls that are not fitted to their texts (labels are;
  # a dropped list's length is the system's own).
  places="$(awk '$1 != "client" && $2 != "Static" { print $1, $3, $4, $5, $6 }' <<<"$listing")"
}

declare -A width placed
for pair in "96 144" "144 96"; do
  read -r dpi other <<<"$pair"
  set_dpi "$dpi"
  start_window
  check_layout "$dpi" "at $dpi DPI"
  width[$dpi]="$client_width" placed[$dpi]="$places"
  wine "$reader" tovraktool 0 dpi "$other" >/dev/null 2>&1 || fail "WM_DPICHANGED for $other was not handled"
  check_layout "$other" "after a change from $dpi to $other DPI"
  width["$dpi>$other"]="$client_width" placed["$dpi>$other"]="$places"
  [ "$dpi" = 144 ] || stop_window
done
# Half as large again, within what hinting changes in the face's widths.
base="${width[96]}"
for key in 144 "96>144"; do
  wide="${width[$key]}"
  [ $((wide * 100)) -ge $((base * 135)) ] && [ $((wide * 100)) -le $((base * 165)) ] ||
    fail "the client area is $wide pixels wide ($key) against $base at 96 DPI"
done

# A window that came from another DPI stands as one opened at this one.
for pair in "96 144" "144 96"; do
  read -r dpi other <<<"$pair"
  [ "${placed["$dpi>$other"]}" = "${placed[$other]}" ] ||
    fail "after a change from $dpi to $other DPI the controls stand at $(tr '\n' '|' <<<"${placed["$dpi>$other"]}"), opened at $other at $(tr '\n' '|' <<<"${placed[$other]}")"
done

# The window started at 144 DPI still stands, now at 96: no settings file, one adapter.
[ "$(wine "$reader" tovraktool "$IDC_PORT" 2>/dev/null)" = "$COM" ] ||
  fail "with no settings file and one adapter the port box shows: $(wine "$reader" tovraktool "$IDC_PORT" 2>/dev/null)"
ln -s "$(readlink -f "$image")" "$work/run/image.rpd"
image_windows="$(winepath -w "$work/run/image.rpd" 2>/dev/null)"
read -r _ _ begin_left begin_top begin_right begin_bottom _ < <(
  wine "$reader" tovraktool 0 controls 96 2>/dev/null | tr -d '\r' | awk -v id="$IDC_BEGIN" '$1 == id')
read -r _ _ image_left image_top image_right image_bottom _ < <(
  wine "$reader" tovraktool 0 controls 96 2>/dev/null | tr -d '\r' | awk '$1 == 1053')
eval "$(xdotool getwindowgeometry --shell "$window")"  # X, Y of the client
xdotool mousemove --sync $((X + (image_left + image_right) / 2)) $((Y + (image_top + image_bottom) / 2)) click 1
sleep 0.3
xdotool key End shift+Home BackSpace
xdotool type --delay 15 "$image_windows"
sleep 0.2
xdotool mousemove --sync $((X + (begin_left + begin_right) / 2)) $((Y + (begin_top + begin_bottom) / 2)) click 1
for _ in $(seq 120); do
  grep -q '^AT' "$work/transcript" 2>/dev/null && break
  case "$(wine "$reader" tovraktool "$IDC_LOG" 2>/dev/null || true)" in *"Cannot open serial port"*) break ;; esac
  sleep 0.25
done
grep -q '^AT' "$work/transcript" ||
  fail "BEGIN did not open $COM; the log view reads: $(wine "$reader" tovraktool "$IDC_LOG" 2>/dev/null || true)"
echo "the window fits its controls at 96 and 144 DPI and after a change of DPI; BEGIN opened $COM, the one adapter"
