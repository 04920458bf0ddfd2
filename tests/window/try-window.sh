#!/usr/bin/env bash
# scripts/try-window.sh as a newcomer runs it, on the programs of this build:
#   1. the window it starts is handed the simulated bridge's pseudo-terminal as its port
#      and the sample image (a stand-in records what it was given, while the script runs);
#   2. the real window (offscreen) ended by a stop of the script takes the simulated
#      bridge with it, and nothing the script made is left;
#   3. the real window shows the bridge's port and the image (read through AT-SPI).
# Usage: try-window.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build_dir="$2"
scratch="$(mktemp -d)"
window_pid=""
sim_pid=""
# A failed check leaves nothing running either.
trap 'for pid in $window_pid $sim_pid; do kill "$pid" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT
fail() { echo "try-window test: $*" >&2; exit 1; }

# 1. What the window is given.
mkdir "$scratch/tmp1"
cat >"$scratch/stand-in" <<'STAND_IN'
#!/usr/bin/env bash
# The window's stand-in: records its port and image while both are there to look at.
{
  echo "port=$TOVRAKTOOL_PORT"
  [ -c "$TOVRAKTOOL_PORT" ] && echo "port is a terminal"
  echo "image=$1"
  [ "$(stat -c %s "$1")" -gt 0 ] && echo "image has bytes"
  pgrep -f -- "--link $TOVRAKTOOL_PORT" >/dev/null && echo "bridge runs"
} >"$RECORD"
STAND_IN
chmod +x "$scratch/stand-in"
RECORD="$scratch/record" TMPDIR="$scratch/tmp1" NO_BUILD=1 BUILD_DIR="$build_dir" \
  TOVRAKTOOL="$scratch/stand-in" "$source_dir/scripts/try-window.sh" >"$scratch/out1" 2>&1 ||
  fail "the script failed: $(cat "$scratch/out1")"
record="$(cat "$scratch/record")"
port="$(sed -n 's/^port=//p' <<<"$record")"
image="$(sed -n 's/^image=//p' <<<"$record")"
for line in "port is a terminal" "image has bytes" "bridge runs"; do
  grep -qx "$line" <<<"$record" || fail "not so: $line ($record)"
done
[[ "$port" == "$scratch/tmp1/"*/bridge ]] || fail "port $port is not the script's"
[[ "$image" == "$scratch/tmp1/"*/sample.rpd ]] || fail "image $image is not the sample"
grep -qF "$port" "$scratch/out1" || fail "the script does not say where the bridge is"
! pgrep -f -- "--link $port" >/dev/null || fail "the simulated bridge outlived the window"
[ -z "$(ls -A "$scratch/tmp1")" ] || fail "left behind: $(ls -A "$scratch/tmp1")"

# 2. The real window, offscreen, ended by a stop of the script: SIGTERM to the script,
#    and Ctrl-C at its terminal (SIGINT to its process group, the window's too; the script
#    started as from a terminal, SIGINT not ignored as a background job's is).
mkdir "$scratch/runtime"
chmod 700 "$scratch/runtime"  # Qt's own runtime folder, which is not the script's to remove
for stop in "TERM script 143" "INT group 130"; do
  read -r signal whom expected <<<"$stop"
  rm -rf "$scratch/tmp2"
  mkdir "$scratch/tmp2"
  XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=offscreen TMPDIR="$scratch/tmp2" NO_BUILD=1 \
    BUILD_DIR="$build_dir" setsid env --default-signal=INT "$source_dir/scripts/try-window.sh" \
    >"$scratch/out2" 2>&1 &
  script_pid=$!
  window_pid=""
  for _ in $(seq 300); do
    window_pid="$(pgrep -P "$script_pid" -x tovraktool || true)"
    [ -n "$window_pid" ] && break
    sleep 0.1
  done
  if [ -z "$window_pid" ]; then
    kill -TERM "$script_pid" 2>/dev/null || true
    wait "$script_pid" || true
    fail "the window did not start: $(cat "$scratch/out2")"
  fi
  sim_pid="$(pgrep -P "$script_pid" -f tovrak-bridge-sim || true)"
  [ -n "$sim_pid" ] || fail "no simulated bridge beside the window"
  sleep 1  # the window is up and running, not merely started
  kill -0 "$window_pid" 2>/dev/null || fail "the window ended by itself: $(cat "$scratch/out2")"
  if [ "$whom" = group ]; then kill "-$signal" -- "-$script_pid"; else kill "-$signal" "$script_pid"; fi
  status=0
  wait "$script_pid" || status=$?
  [ "$status" -eq "$expected" ] || fail "the script stopped by SIG$signal ended with $status"
  for pid in "$window_pid" $sim_pid; do
    ! kill -0 "$pid" 2>/dev/null || fail "process $pid outlived the script stopped by SIG$signal"
  done
  [ -z "$(ls -A "$scratch/tmp2")" ] || fail "left behind after SIG$signal: $(ls -A "$scratch/tmp2")"
done

# 3. What the real window shows, read through AT-SPI on an X server of its own: the
#    bridge's port in the port box, the sample image in the image box. Skipped, saying
#    so, where Xvfb or the accessibility parts are missing.
mkdir "$scratch/tmp3"
cat >"$scratch/read-window" <<READ_WINDOW
#!/usr/bin/env bash
exec "$source_dir/tests/window/window-atspi.sh" "$build_dir/window/qt/tovraktool" "\$1"
READ_WINDOW
chmod +x "$scratch/read-window"
status=0
XDG_RUNTIME_DIR="$scratch/runtime" TMPDIR="$scratch/tmp3" NO_BUILD=1 BUILD_DIR="$build_dir" TOVRAKTOOL="$scratch/read-window" \
  "$source_dir/scripts/try-window.sh" >"$scratch/out3" 2>&1 || status=$?
if [ "$status" -eq 77 ]; then
  echo "try-window test: what the window shows not read ($(grep skipped "$scratch/out3"))"
else
  [ "$status" -eq 0 ] || fail "the window does not show the bridge and the image: $(cat "$scratch/out3")"
  port="$(sed -n 's/^try-window: the simulated bridge is at \(.*\); the window.*/\1/p' "$scratch/out3")"
  grep -qxF "the port box holds the port named at the start: $port" "$scratch/out3" ||
    fail "the port box was not read: $(cat "$scratch/out3")"
  grep -qE "^ok +text +'Firmware file :' +content '.*/sample\.rpd'$" "$scratch/out3" ||
    fail "the image box does not hold the sample image: $(cat "$scratch/out3")"
  [ -z "$(ls -A "$scratch/tmp3")" ] || fail "left behind: $(ls -A "$scratch/tmp3")"
fi
echo "try-window test: OK"
