#!/usr/bin/env bash
# The main job: set up, build (the window too), start the simulated bridge, flash the
# sample image through tovraktool-cli with live progress (the command reads every page back and
# compares it before it asks for the power-down), stop the bridge, and check that its
# flash holds the image (its bytes, the rest 0xFF) and that the command's own check
# said so. Exits non-zero otherwise.
#
#   FAST=1       the bridge answers at once instead of at the pace of 115200 baud
#   BUILD_DIR=d  build into d instead of build/
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build}"
./scripts/setup-deps.sh
# The programs of the job and the window (./scripts/try-window.sh starts it against the
# simulated bridge); the tests and benchmarks are the test command's.
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target tovrak-bridge-sim tovraktool-cli make-sample-image \
  tovraktool

sim="$build_dir/bridge-sim/tovrak-bridge-sim"
cli="$build_dir/cli/tovraktool-cli"
make_image="$build_dir/sample/make-sample-image"

work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-main-job.XXXXXX")"
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
cleanup() {
  stop_sim
  rm -rf "$work"
}
trap cleanup EXIT

image="$work/sample.rpd"
flash="$work/flash.bin"
"$make_image" "$image"

pacing=(--baud-timing)
if [ "${FAST:-0}" = "1" ]; then pacing=(); fi

# The bridge runs in its own session, so that Ctrl-C reaches only the command line,
# which then takes the bridge out of flash mode before it ends.
setsid "$sim" --link "$work/bridge" --flash "$flash" --transcript "$work/transcript.txt" \
  "${pacing[@]}" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sim.out" ] && break
  sleep 0.1
done
if [ ! -s "$work/sim.out" ]; then
  echo "main job: FAILED: the simulated bridge did not start" >&2
  exit 1
fi

echo "Flashing $(stat -c %s "$image") bytes onto the simulated bridge at $(head -n 1 "$work/sim.out")"
status=0
# The final text is kept for the check below; the live progress stays on the terminal
# (stderr, once stdout is the pipe).
"$cli" flash --port "$work/bridge" "$image" | tee "$work/flash.out" || status=$?
echo
stop_sim

if [ "$status" -eq 6 ]; then
  echo "main job: FAILED: tovraktool-cli flash read back pages that differ from the image" >&2
  exit 1
elif [ "$status" -ne 0 ]; then
  echo "main job: FAILED: tovraktool-cli flash ended with exit status $status" >&2
  exit 1
fi
if ! grep -q '^All [0-9]* pages match$' "$work/flash.out"; then
  echo "main job: FAILED: tovraktool-cli flash did not report its check" >&2
  exit 1
fi

size="$(stat -c %s "$image")"
flash_size="$(stat -c %s "$flash")"
rest_not_blank="$(tail -c +"$((size + 1))" "$flash" | tr -d '\377' | wc -c)"
if [ "$flash_size" -eq 524288 ] && cmp -s -n "$size" "$image" "$flash" && [ "$rest_not_blank" -eq 0 ]; then
  echo "main job: OK: the simulated flash holds the sample image ($size bytes) and 0xFF up to 512 KiB"
else
  echo "main job: FAILED: the simulated flash does not hold the sample image" >&2
  exit 1
fi
