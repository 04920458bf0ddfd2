#!/usr/bin/env bash
# with-sim-com.sh SIM COMn [SIM-OPTION...] -- COMMAND...
#
# Starts the Linux simulated bridge SIM on a pseudo-terminal, links the Wine COM port
# COMn of the test prefix to it, runs COMMAND with TOVRAK_TEST_COM=COMn and
# TOVRAK_TEST_FLASH=<the simulator's flash file>, then stops the simulator and
# removes the link. The exit status is COMMAND's.
set -euo pipefail
sim="$1" com="$2"
shift 2
sim_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do sim_args+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift

root="$(cd "$(dirname "$0")/../.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wine-prefix}"
"$root/scripts/wine-prefix.sh" up

work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-wine-${com}.XXXXXX")"
link="$WINEPREFIX/dosdevices/${com,,}"
sim_pid=""
cleanup() {
  rm -f "$link"
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --flash "$work/flash.bin" "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
pty="$(head -n 1 "$work/sim.out")"
if [ -z "$pty" ]; then
  echo "with-sim-com.sh: the simulated bridge did not start" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
ln -sfn "$pty" "$link"

status=0
TOVRAK_TEST_COM="$com" TOVRAK_TEST_FLASH="$work/flash.bin" "$@" || status=$?
exit "$status"
