#!/usr/bin/env bash
# cli-under-wine.sh SIM CLI_EXE FIXTURES_DIR FAKE_PORT_EXE SETUP_EXE
#
# tovraktool-cli.exe under Wine against the Linux simulated bridge SIM behind a Wine
# COM port linked to its pseudo-terminal: a real image flashed (the simulated flash
# must equal it), flash --verify, verify, read (the backup must equal the flash), a
# COM port that does not exist (the reason line lists the ports present, among them
# an adapter that FAKE_PORT_EXE puts into the device registry, and says what helps),
# a bridge that hangs up, and Ctrl-C during the page loop (before it, the silent
# installer SETUP_EXE refuses to install while the command line runs). Exit 77 (skipped) when the
# real images are missing.
set -uo pipefail
sim="$1" cli="$2" fixtures="$3" fake_port="$4" setup="$5"
image="$fixtures/cyclone3-b.rpd"
if [ ! -f "$image" ]; then
  echo "skipped: the real image $image is missing"
  exit 77
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wine-prefix}"
export WINEDEBUG=-all
"$root/scripts/wine-prefix.sh" up
work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-cli-wine.XXXXXX")"
readonly COM=COM8 MISSING_COM=COM98
link="$WINEPREFIX/dosdevices/${COM,,}"

sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
  sim_pid=""
  rm -f "$link"
}
readonly DESCRIBED_COM=COM13 DESCRIBED_NAME="USB-SERIAL CH340"
cleanup() {
  stop_sim
  wine "$fake_port" remove "$DESCRIBED_COM" >/dev/null 2>&1 </dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# start_sim NAME [SIM-OPTION...]: a fresh simulated bridge with its flash and
# transcript in $work/NAME.*, behind COM.
start_sim() {
  local name="$1"
  shift
  stop_sim
  "$sim" --flash "$work/$name.flash" --transcript "$work/$name.transcript" "$@" \
    >"$work/$name.sim" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do [ -s "$work/$name.sim" ] && break; sleep 0.05; done
  ln -sfn "$(head -n 1 "$work/$name.sim")" "$link"
}

failures=0
check() {  # what, expected exit, actual exit, [extra condition result]
  if [ "$2" = "$3" ] && [ "${4:-0}" = 0 ]; then
    echo "ok    $1 (exit $3)"
  else
    echo "FAIL  $1: exit $3, expected $2${4:+; condition failed}"
    failures=$((failures + 1))
  fi
}
run_cli() {  # name, arguments...: stdout and stderr in $work/name.out; sets $status
  local name="$1"
  shift
  wine "$cli" "$@" >"$work/$name.out" 2>&1 </dev/null
  status=$?
}
# The flash holds the image, then 0xFF to its end.
flash_holds_image() {
  local size
  size="$(stat -c %s "$image")"
  cmp -s -n "$size" "$1" "$image" &&
    [ "$(tail -c +$((size + 1)) "$1" | tr -d '\377' | wc -c)" -eq 0 ]
}

win_image="$(winepath -w "$image" 2>/dev/null)"
win_out="$(winepath -w "$work/backup.rpd" 2>/dev/null)"

start_sim main
run_cli flash flash --port "$COM" "$win_image"
flash_holds_image "$work/main.flash"; check "flash of $(basename "$image")" 0 "$status" $?
run_cli flash-verify flash --verify --port "$COM" "$win_image"
flash_holds_image "$work/main.flash"; check "flash --verify" 0 "$status" $?
run_cli verify verify --port "$COM" "$win_image"
grep -q "all pages match" "$work/verify.out"; check "verify" 0 "$status" $?
run_cli read read --port "$COM" "$win_out"
cmp -s "$work/backup.rpd" "$work/main.flash"; check "read: the backup equals the flash" 0 "$status" $?

wine "$fake_port" add "$DESCRIBED_COM" "$DESCRIBED_NAME" >/dev/null 2>&1 </dev/null
run_cli ports ports
grep -q "^$DESCRIBED_COM .*\"$DESCRIBED_NAME ($DESCRIBED_COM)\"" "$work/ports.out"
check "ports: the adapter with what Device Manager calls it" 0 "$status" $?
run_cli missing flash --port "$MISSING_COM" "$win_image"
reason="$(grep -F "cannot open \\\\.\\$MISSING_COM: " "$work/missing.out")"
grep -q "Cannot open serial port : $MISSING_COM" "$work/missing.out" &&
  grep -qF "ports present now: " <<<"$reason" &&
  grep -qF "$DESCRIBED_COM ($DESCRIBED_NAME)" <<<"$reason" &&
  grep -qF "driver (CH340, CP210x or FTDI)" <<<"$reason" && grep -qF "Device Manager" <<<"$reason" &&
  grep -qF "cable must carry data" <<<"$reason"
check "a COM port that does not exist: the system's reason, the ports present, what helps" 3 "$status" $?

start_sim hangup --hangup-after 5
run_cli hangup flash --port "$COM" "$win_image"
grep -q "Flash error at sector 0, page 5" "$work/hangup.out"
check "a bridge that hangs up after five pages" 4 "$status" $?

# Ctrl-C: Wine hands SIGINT to the program as CTRL_C_EVENT. At line speed the page
# loop lasts long enough to be interrupted in it.
start_sim ctrl-c --baud-timing
wine "$cli" flash --port "$COM" "$win_image" >"$work/ctrl-c.out" 2>&1 </dev/null &
cli_pid=$!
for _ in $(seq 400); do grep -q '^PAGE 0 20 ' "$work/ctrl-c.transcript" 2>/dev/null && break; sleep 0.1; done
# The command line holds the mark of a running program: the silent installer waits
# for no one and ends with 2, writing nothing.
install_unix="$WINEPREFIX/drive_c/tovrak-cli-running-test"
rm -rf "$install_unix"
wine "$setup" /S '/D=C:\tovrak-cli-running-test' </dev/null >/dev/null 2>&1
status=$?
[ ! -e "$install_unix" ]; check "the silent installer while tovraktool-cli runs" 2 "$status" $?
kill -INT "$cli_pid"
wait "$cli_pid"
status=$?
tail -n 2 "$work/ctrl-c.transcript" | head -n 1 | grep -q '^FRAME 99'
check "Ctrl-C in the page loop: closing frame and AT, then exit" 5 "$status" $?

if [ "$failures" -ne 0 ]; then
  for out in "$work"/*.out; do echo "---- $out"; tail -n 20 "$out"; done
  exit 1
fi
