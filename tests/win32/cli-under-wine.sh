#!/usr/bin/env bash
# cli-under-wine.sh SIM CLI_EXE FIXTURES_DIR FAKE_PORT_EXE SETUP_EXE
#
# tovraktool-cli.exe under Wine against the Linux simulated bridge SIM behind a Wine
# COM port linked to its pseudo-terminal: a real image flashed and checked (the
# simulated flash must equal it), flash --verify and --no-verify, a page the bridge
# stores wrongly (exit 6), verify, read (the backup must equal the flash), a COM port
# that does not exist (the reason line lists the ports present, among them the adapters
# that FAKE_PORT_EXE puts into the device registry, one with a name no code page holds,
# and says what helps; `ports` shows that name whole and escapes the control characters
# of another's; a Bluetooth port is marked, and neither `ports --probe` nor
# `--port auto` opens it), a bridge that
# hangs up, and Ctrl-C during the page loop (before it, the silent installer SETUP_EXE
# refuses to install while the command line runs); then
# names as Windows users give them: flash (on one port and on two at once), verify, read
# and --trace with names outside every ANSI code page (and -v with the trace's header
# lines) and in a folder more than 300
# characters deep, "/?", every command's help in Windows words, an image path beginning
# with '/', a quote that cmd leaves in, a
# trace onto a folder, and a missing image's name in UTF-8 on a pipe and on Wine's
# console. Exit 77 (skipped) when the real images are missing.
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
readonly COM=COM8 MISSING_COM=COM98 SECOND_COM=COM9
link="$WINEPREFIX/dosdevices/${COM,,}"
second_link="$WINEPREFIX/dosdevices/${SECOND_COM,,}"

sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi
  sim_pid=""
  rm -f "$link"
}
second_pid=""
stop_second() {
  if [ -n "$second_pid" ]; then kill "$second_pid" 2>/dev/null; wait "$second_pid" 2>/dev/null; fi
  second_pid=""
  rm -f "$second_link"
}
readonly DESCRIBED_COM=COM13 DESCRIBED_NAME="USB-SERIAL CH340"
# A name as a German, Chinese or Japanese Windows gives its devices, with a character
# beyond the Basic Multilingual Plane too: no ANSI code page holds all of it.
readonly NATIVE_COM=COM14 NATIVE_NAME="Serielles USB-Gerät ü 中文 😀"
# A name with control characters (a tab, the C1 control NEL), which `ports` escapes.
readonly CONTROL_COM=COM15 CONTROL_NAME=$'Adapter\tmit\xc2\x85NEL'
# A Bluetooth port (under BTHENUM), linked to a simulated bridge: a search that opened it
# would find that bridge there.
readonly BLUETOOTH_COM=COM16 BLUETOOTH_NAME="Standard Serial over Bluetooth link"
cleanup() {
  stop_sim
  stop_second
  wine "$fake_port" remove "$DESCRIBED_COM" >/dev/null 2>&1 </dev/null
  wine "$fake_port" remove "$NATIVE_COM" >/dev/null 2>&1 </dev/null
  wine "$fake_port" remove "$CONTROL_COM" >/dev/null 2>&1 </dev/null
  wine "$fake_port" remove "$BLUETOOTH_COM" >/dev/null 2>&1 </dev/null
  rm -f "$WINEPREFIX/dosdevices/${BLUETOOTH_COM,,}"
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
flash_holds_image "$work/main.flash" && grep -q "^All 1996 pages match" "$work/flash.out" &&
  tail -n 1 "$work/flash.out" | grep -q "^Pls power-down the gadget for the next step."
check "flash of $(basename "$image"), checked" 0 "$status" $?
run_cli flash-verify flash --verify --port "$COM" "$win_image"
flash_holds_image "$work/main.flash"; check "flash --verify" 0 "$status" $?
run_cli flash-no-verify flash --no-verify --port "$COM" "$win_image"
flash_holds_image "$work/main.flash" && ! grep -q "pages match" "$work/flash-no-verify.out"
check "flash --no-verify" 0 "$status" $?
run_cli verify verify --port "$COM" "$win_image"
grep -q "all pages match" "$work/verify.out"; check "verify" 0 "$status" $?
run_cli read read --port "$COM" "$win_out"
cmp -s "$work/backup.rpd" "$work/main.flash"; check "read: the backup equals the flash" 0 "$status" $?
# Outputs named like devices are refused by that name before the bridge hears a thing;
# a name ending in a dot is told, and written, as Windows stores it.
for device_name in NUL CON.txt com1.rpd; do
  run_cli "read-$device_name" read --port "$COM" "$device_name"
  grep -qiF "Output is named like a device, not a file: $device_name is " "$work/read-$device_name.out" &&
    ! grep -q "Cannot open serial port" "$work/read-$device_name.out"
  check "read into $device_name: refused as a device name" 2 "$status" $?
done
run_cli trace-device verify --port "$COM" --trace "LPT1.txt" "$win_image"
grep -qF "the trace file LPT1.txt is named like a device, not a file: it is LPT1" "$work/trace-device.out"
check "--trace LPT1.txt: refused as a device name" 2 "$status" $?
run_cli read-dot read --port "$COM" "$(winepath -w "$work" 2>/dev/null)\\dotted.rpd."
grep -qF 'saved to ' "$work/read-dot.out" && grep -qF 'saved in ' "$work/read-dot.out" &&
  ! grep -qF "dotted.rpd." "$work/read-dot.out" && cmp -s "$work/dotted.rpd" "$work/main.flash"
check "read into a name ending in a dot: told and written as Windows stores it" 0 "$status" $?

start_sim corrupt --corrupt 0:40
run_cli corrupt flash --port "$COM" "$win_image"
grep -q "^mismatch: sector 0, page 40" "$work/corrupt.out"
check "a page stored wrongly, found by the check" 6 "$status" $?

wine "$fake_port" add "$DESCRIBED_COM" "$DESCRIBED_NAME" >/dev/null 2>&1 </dev/null
wine "$fake_port" add "$NATIVE_COM" "$NATIVE_NAME" >/dev/null 2>&1 </dev/null
wine "$fake_port" add "$CONTROL_COM" "$CONTROL_NAME" >/dev/null 2>&1 </dev/null
run_cli ports ports
grep -q "^$DESCRIBED_COM .*\"$DESCRIBED_NAME ($DESCRIBED_COM)\"" "$work/ports.out"
check "ports: the adapter with what Device Manager calls it" 0 "$status" $?
grep -qF "\"$NATIVE_NAME ($NATIVE_COM)\"" "$work/ports.out"
check "ports: a name outside every code page, whole" 0 "$status" $?
grep -qF '"Adapter\x09mit\xC2\x85NEL (COM15)"' "$work/ports.out"
check "ports: the control characters of a name escaped" 0 "$status" $?

# A Bluetooth port: marked in the list, and neither `ports --probe` nor `--port auto`
# opens it (the bridge behind it would answer, and would have heard a break and "AT").
start_sim bluetooth
ln -sfn "$(readlink "$link")" "$WINEPREFIX/dosdevices/${BLUETOOTH_COM,,}"
rm -f "$link"  # behind the Bluetooth port alone
wine "$fake_port" add-bluetooth "$BLUETOOTH_COM" "$BLUETOOTH_NAME" >/dev/null 2>&1 </dev/null
run_cli ports-bluetooth ports
grep -q "^$BLUETOOTH_COM  bluetooth  .*\"$BLUETOOTH_NAME ($BLUETOOTH_COM)\"" "$work/ports-bluetooth.out" &&
  ! grep -q "^$BLUETOOTH_COM .*\[offered\]" "$work/ports-bluetooth.out"
check "ports: a Bluetooth port marked as such and not offered" 0 "$status" $?
run_cli ports-bluetooth-probe ports --probe
grep -q "^$BLUETOOTH_COM  bluetooth  .*not probed (a Bluetooth port" "$work/ports-bluetooth-probe.out" &&
  ! grep -q "AT" "$work/bluetooth.transcript"
check "ports --probe leaves a Bluetooth port alone" 3 "$status" $?
run_cli auto-bluetooth verify --port auto "$win_image"
grep -qF "$BLUETOOTH_COM  not probed: a Bluetooth port" "$work/auto-bluetooth.out" &&
  ! grep -q "AT" "$work/bluetooth.transcript"
check "--port auto never opens a Bluetooth port" 3 "$status" $?
wine "$fake_port" remove "$BLUETOOTH_COM" >/dev/null 2>&1 </dev/null
rm -f "$WINEPREFIX/dosdevices/${BLUETOOTH_COM,,}"
run_cli missing flash --port "$MISSING_COM" "$win_image"
reason="$(grep -F "cannot open $MISSING_COM: " "$work/missing.out")"
grep -q "Cannot open serial port : $MISSING_COM" "$work/missing.out" &&
  grep -qE "cannot open $MISSING_COM: [^(]+ \([0-9]+\) \(" <<<"$reason" &&
  grep -qF "ports present now: " <<<"$reason" &&
  grep -qF "$DESCRIBED_COM ($DESCRIBED_NAME)" <<<"$reason" &&
  grep -qF "$NATIVE_COM ($NATIVE_NAME)" <<<"$reason" &&
  grep -qF "driver (CH340, CP210x or FTDI)" <<<"$reason" && grep -qF "Device Manager" <<<"$reason" &&
  grep -qF "cable must carry data" <<<"$reason"
check "a COM port that does not exist: the port as given, the system's reason and its number, the ports present, what helps" 3 "$status" $?

# Five pages after the nine page reads that check the erase.
start_sim hangup --hangup-after 14
run_cli hangup flash --port "$COM" "$win_image"
grep -q "Flash error at sector 0, page 5" "$work/hangup.out" &&
  grep -q "The serial port went away during the run: $COM" "$work/hangup.out"
check "a bridge that hangs up after five pages: the port went away" 4 "$status" $?

# ---- Names as Windows users give them -------------------------------------------------

# trace_is_whole FILE: the header line and the first AT line of a run.
trace_is_whole() {
  head -n 1 "$1" | grep -q '^# tovraktool wire trace' && grep -q ' W 4  41 54 0D 0A  |AT..|' "$1"
}

# Names outside every ANSI code page, for the image, the trace and the backup.
named="$work/Bilder-ä-テスト"
mkdir -p "$named"
ln -s "$(readlink -f "$image")" "$named/Bild-ä-テスト.rpd"
win_named="$(winepath -w "$named" 2>/dev/null)"
start_sim named
run_cli named-flash flash --port "$COM" --trace "$win_named\\Spur-ä-テスト.txt" "$win_named\\Bild-ä-テスト.rpd"
flash_holds_image "$work/named.flash" && trace_is_whole "$named/Spur-ä-テスト.txt"
check "flash and --trace with names outside the code page" 0 "$status" $?
run_cli named-verify verify --port "$COM" "$win_named\\Bild-ä-テスト.rpd"
grep -q "all pages match" "$work/named-verify.out"; check "verify of that image" 0 "$status" $?
# -v and the trace's header: the command line from the wide one in UTF-8, the system.
run_cli named-verbose verify -v --port "$COM" --trace "$win_named\\Spur 2.txt" "$win_named\\Bild-ä-テスト.rpd"
grep -q ' > AT+FLASH=t' "$work/named-verbose.out" &&
  grep -qF "# command line: " "$named/Spur 2.txt" &&
  grep -F "# command line: " "$named/Spur 2.txt" | grep -qF " verify -v --port $COM --trace \"$win_named\\Spur 2.txt\" $win_named\\Bild-ä-テスト.rpd" &&
  grep -q '^# system: Windows [0-9]' "$named/Spur 2.txt" &&
  grep -qF "# opened $COM at 115200 8N1" "$named/Spur 2.txt"
check "verify -v: the exchanges on stderr, the trace's header names the command line, the system and the port as given" 0 "$status" $?
run_cli named-read read --port "$COM" "$win_named\\Sicherung-ä-テスト.rpd"
cmp -s "$named/Sicherung-ä-テスト.rpd" "$work/named.flash"
check "read into a name outside the code page" 0 "$status" $?
# Two ports at once, one run per port in the one process, each opening that image. A
# second simulated bridge behind SECOND_COM.
"$sim" --flash "$work/second.flash" >"$work/second.sim" 2>&1 &
second_pid=$!
for _ in $(seq 100); do [ -s "$work/second.sim" ] && break; sleep 0.05; done
ln -sfn "$(head -n 1 "$work/second.sim")" "$second_link"
run_cli named-several flash --port "$COM" --port "$SECOND_COM" "$win_named\\Bild-ä-テスト.rpd"
flash_holds_image "$work/named.flash" && flash_holds_image "$work/second.flash"
check "two ports at once with that image" 0 "$status" $?
stop_second

# A folder whose Windows path is more than 300 characters long.
deep="$work/$(printf 'a%.0s' {1..100})/$(printf 'b%.0s' {1..100})/$(printf 'c%.0s' {1..100})"
mkdir -p "$deep"
ln -s "$(readlink -f "$image")" "$deep/image.rpd"
win_deep="Z:${deep//\//\\}"  # winepath cuts a path at MAX_PATH
start_sim deep
run_cli deep-flash flash --port "$COM" --trace "$win_deep\\trace.txt" "$win_deep\\image.rpd"
[ "${#win_deep}" -gt 300 ] && flash_holds_image "$work/deep.flash" && trace_is_whole "$deep/trace.txt"
check "flash and --trace in a folder ${#win_deep} characters deep" 0 "$status" $?
run_cli deep-read read --port "$COM" "$win_deep\\backup.rpd"
cmp -s "$deep/backup.rpd" "$work/deep.flash"; check "read into that folder" 0 "$status" $?

# The help speaks Windows: the program by its name, not its path; the console's events
# that stop a run, not signals; COM names in the examples, no Linux device.
run_cli help-switch /?
grep -q '^Usage: tovraktool-cli \[OPTIONS\] SUBCOMMAND$' "$work/help-switch.out" &&
  grep -qF "5 stopped (Ctrl-C, Ctrl-Break, closing the console, logoff, shutdown)" "$work/help-switch.out"
check "/? prints the help" 0 "$status" $?
run_cli help-switch-verify verify /?
grep -q '^Usage: tovraktool-cli verify \[OPTIONS\] IMAGE$' "$work/help-switch-verify.out"
check "verify /? prints the help of verify" 0 "$status" $?
# command | a text its help must hold ("" for none beyond the common ones)
while IFS='|' read -r command holds; do
  # shellcheck disable=SC2086  # "bench compare" is two words
  run_cli help-words $command --help
  ! grep -qE 'SIG[A-Z]|tty[A-Z]|/dev/|pseudo-terminal|\.exe' "$work/help-words.out" &&
    grep -q "^Usage: tovraktool-cli $command" "$work/help-words.out" &&
    grep -qF -- "$holds" "$work/help-words.out"
  check "--help of '$command' in Windows words" 0 "$status" $?
done <<'COMMANDS'
|5 stopped (Ctrl-C, Ctrl-Break, closing the console), 6 a page read back differs
flash|--port NAME ...             serial port of the bridge: COM3, COM12 or a device path
verify|5 stopped (Ctrl-C, Ctrl-Break, closing the console), 6 mismatch
read|serial port of the bridge: COM3, COM12, a device path, or auto
ports|instead of all, e.g. COM3
reset|
bench compare|
COMMANDS

# A path beginning with '/' is the image, on the current drive, which is Wine's Z:
# (the Linux root).
start_sim slash
run_cli slash flash --port "$COM" "$(readlink -f "$image")"
flash_holds_image "$work/slash.flash"; check "an image path beginning with '/'" 0 "$status" $?
# cmd leaves the quote in "C:\images\" as part of the argument; no name holds one.
run_cli quote verify --port "$COM" "$win_image\""
grep -q "all pages match" "$work/quote.out"; check "a quote left in the image's name" 0 "$status" $?

# The system's reason, not a C errno read as a Windows error code ("Invalid data").
run_cli trace-folder verify --port "$COM" --trace "$(winepath -w "$work" 2>/dev/null)" "$win_image"
grep -q "the trace file .* is no regular file" "$work/trace-folder.out" &&
  ! grep -q "Invalid data" "$work/trace-folder.out"
check "--trace onto a folder says why" 2 "$status" $?

# A missing image's name, on a pipe as UTF-8, and on Wine's console (a pseudo-terminal
# here), which shows it in UTF-8 only when it was written as characters, not as bytes.
readonly MISSING_NAME="fehlt-ä-テスト.rpd"
run_cli missing-named verify --port "$MISSING_COM" "$MISSING_NAME"
grep -qF "File not found: $MISSING_NAME" "$work/missing-named.out"
check "a missing image's name in UTF-8 on a pipe" 2 "$status" $?
script --quiet --return --command "$(printf '%q ' wine "$cli" verify --port "$MISSING_COM" "$MISSING_NAME")" \
  "$work/console.typescript" >/dev/null 2>&1 </dev/null
status=$?
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/console.typescript" >"$work/console.out"
grep -qF "File not found: $MISSING_NAME" "$work/console.out"
check "a missing image's name on the console" 2 "$status" $?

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
