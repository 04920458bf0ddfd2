#!/usr/bin/env bash
# doctor-under-wine.sh CLI_EXE FAKE_PORT_EXE OUT_DIR
#
# tovraktool-cli.exe doctor under Wine, in a prefix of its own whose device registry
# holds (fake_port) a Bluetooth COM port and a CH340 plugged in without its driver:
# without --port the adapters check fails with the hint at the driver, names the
# Bluetooth port as one and opens no port (exit 2, a problem on this computer); with
# --port naming the Bluetooth port it says so and opens it as asked.
set -euo pipefail
cli="$1" fake_port="$2" out="$3"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-doctor-wine.XXXXXX")"
export WINEPREFIX="$out/wine-prefix-doctor"
export WINEDEBUG=-all
readonly BLUETOOTH_COM=COM21
readonly DRIVER_HINT="its driver (CH340, CP210x or FTDI) is installed"
readonly BLUETOOTH_TEXT="$BLUETOOTH_COM is a Bluetooth link: no bridge, and its open may block while the radio looks for its peer"
fail() { echo "doctor-under-wine.sh: $*" >&2; exit 1; }
cleanup() {
  local status=$?
  "$root/scripts/wine-prefix.sh" down
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
"$root/scripts/wine-prefix.sh" fresh

wine "$fake_port" add-bluetooth "$BLUETOOTH_COM" "Standard Serial over Bluetooth link" >/dev/null 2>&1 </dev/null ||
  fail "fake_port could not add the Bluetooth port"
wine "$fake_port" add-driverless >/dev/null 2>&1 </dev/null || fail "fake_port could not add the adapter"

# The program's text mode gives CR LF.
status=0
wine "$cli" doctor >"$work/auto.err" 2>&1 </dev/null || status=$?
tr -d '\r' <"$work/auto.err" >"$work/auto.txt"
[ "$status" = 2 ] || fail "doctor without --port ended with $status: $(cat "$work/auto.txt")"
adapters="$(grep '^FAIL adapters: ' "$work/auto.txt" || true)"
[ -n "$adapters" ] || fail "the adapters check did not fail: $(cat "$work/auto.txt")"
case "$adapters" in
  *"the CH340 (usb 1A86:7523) has no driver, so no COM port"*"; to do: "*"$DRIVER_HINT"*) ;;
  *) fail "the adapters check does not name the adapter without its driver: $adapters" ;;
esac
case "$adapters" in
  *"$BLUETOOTH_TEXT (not opened)"*) ;;
  *) fail "the adapters check does not name the Bluetooth port: $adapters" ;;
esac
grep -q "^[a-zA-Z/]* *port on " "$work/auto.txt" && fail "a port was opened without --port: $(cat "$work/auto.txt")"

status=0
wine "$cli" doctor --port "$BLUETOOTH_COM" >"$work/named.err" 2>&1 </dev/null || status=$?
tr -d '\r' <"$work/named.err" >"$work/named.txt"
grep -qF "$BLUETOOTH_TEXT; opened as asked" "$work/named.txt" ||
  fail "doctor --port $BLUETOOTH_COM does not say it is a Bluetooth link: $(cat "$work/named.txt")"
grep -q "port on $BLUETOOTH_COM: " "$work/named.txt" ||
  fail "doctor --port $BLUETOOTH_COM did not try the port: $(cat "$work/named.txt")"
echo "doctor told the adapter without its driver and the Bluetooth port apart"
