#!/usr/bin/env bash
# Tries the window against a simulated bridge: sets up and builds what it needs (as the
# main job does), makes the sample image, starts the simulated bridge on a
# pseudo-terminal, and starts the window with that port in its port box and the sample
# image in its image box: BEGIN flashes the simulated flash at the pace of 115200 baud.
# Closing the window, or Ctrl-C here, stops the bridge and removes what the script made.
#
#   BUILD_DIR=d   build into d instead of build/
#   NO_BUILD=1    take the programs already built there: no set-up, no build
#   TOVRAKTOOL=p  start the program p instead of the window that was built
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build}"
if [ "${NO_BUILD:-0}" != "1" ]; then
  ./scripts/setup-deps.sh
  cmake -S . -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target tovrak-bridge-sim make-sample-image tovraktool
fi

sim="$build_dir/bridge-sim/tovrak-bridge-sim"
make_image="$build_dir/sample/make-sample-image"
window="${TOVRAKTOOL:-$build_dir/window/qt/tovraktool}"

work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-try-window.XXXXXX")"
sim_pid=""
window_pid=""
stop() {  # pid: ends the process and waits for it
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  if [ -n "$window_pid" ]; then stop "$window_pid"; fi
  if [ -n "$sim_pid" ]; then stop "$sim_pid"; fi
  rm -rf "$work"
}
# Bash runs the EXIT trap also when SIGINT (Ctrl-C) or SIGTERM ends it; the window, a
# background job, ignores SIGINT and is ended here.
trap cleanup EXIT

image="$work/sample.rpd"
"$make_image" "$image"

# The bridge runs in its own session, so that Ctrl-C here reaches it only through the
# script, which ends it once the window is gone.
setsid "$sim" --link "$work/bridge" --flash "$work/flash.bin" --baud-timing >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sim.out" ] && break
  sleep 0.1
done
if [ ! -s "$work/sim.out" ]; then
  echo "try-window: the simulated bridge did not start" >&2
  exit 1
fi

echo "try-window: the simulated bridge is at $work/bridge; the window starts with it in"
echo "its port box and $image in its image box: press BEGIN."
TOVRAKTOOL_PORT="$work/bridge" "$window" "$image" &
window_pid=$!
status=0
wait "$window_pid" || status=$?
window_pid=""
exit "$status"
