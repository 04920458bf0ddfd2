#!/usr/bin/env bash
# window-atspi.sh TOVRAKTOOL [IMAGE]
#
# What a screen reader sees of the window: the program started with an image path
# (IMAGE, else a made-up one; its image box must then hold it) on an X server of its
# own, on a session bus of its own with the accessibility bus, and read through AT-SPI:
# every control that can take the focus has a name that is not empty and is not its
# content; with TOVRAKTOOL_PORT set, the port box holds that port. Exit 77 (skipped)
# when Xvfb, dbus-run-session or pyatspi is missing.
set -euo pipefail
exe="$1"
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
for tool in Xvfb dbus-run-session "$python"; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
"$python" -c 'import pyatspi' 2>/dev/null || { echo "skipped: python3-pyatspi is missing"; exit 77; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-atspi.XXXXXX")"
xvfb_pid=""
cleanup() {
  local status=$?
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start: $(cat "$work/xvfb.err")" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# A runtime folder of its own: the accessibility bus's launcher keeps its socket there by
# the display's number, which another test's X server may have had a moment ago.
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
export XDG_CONFIG_HOME="$work/config" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
mkdir -p "$work/run"
cd "$work/run"
# The bus daemons it starts outlive the session until the X server goes: their output
# goes to a file, so that nothing waits on them.
status=0
dbus-run-session -- "$python" "$here/window_atspi.py" "$exe" "${2:-$work/run/kit image.rpd}" \
  >"$work/atspi.out" 2>"$work/atspi.err" </dev/null || status=$?
cat "$work/atspi.out"
[ "$status" -eq 0 ] || grep -v 'fd limit' "$work/atspi.err" >&2 || true
exit "$status"
