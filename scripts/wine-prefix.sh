#!/usr/bin/env bash
# The Wine prefix of a test run: `up` prepares it, `down` stops its server.
#
#   WINEPREFIX  the prefix (default: build-windows/wine-prefix in the checkout)
#
# `up` is safe to call from many processes at once: the first one boots the prefix,
# the others wait for it. A fresh prefix must be booted, with all its output going
# to /dev/null, before any test runs: the first wine of a prefix leaves a service
# behind that holds every pipe it inherited, and a test whose output is piped would
# never end. The server is kept running (-p) so that each later start of a program
# costs a tenth of a second instead of seconds; it ends by itself a minute after the
# last program did.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No .NET or HTML engine in a test prefix: their installers would ask for downloads.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
readonly MARKER="$WINEPREFIX/.tovrak-booted"
readonly IDLE_SECONDS=60

case "${1:-}" in
  up)
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    # The server, and the services that the first program of a server starts, must
    # inherit neither the lock (9) nor any pipe of the caller. wineserver says 0 when
    # it started, 2 when one was running already.
    started=0
    wineserver -p"$IDLE_SECONDS" </dev/null >/dev/null 2>&1 9>&- || started=$?
    if [ ! -f "$MARKER" ]; then
      # A fresh prefix's first boot now and then fails at once while the server is still
      # coming up: once more with a new server, then say why.
      booted=0
      for attempt in 1 2 3; do
        wineboot --init </dev/null >/dev/null 2>&1 9>&- && { booted=1; break; }
        echo "wine-prefix.sh: wineboot of $WINEPREFIX failed (attempt $attempt)" >&2
        wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
        sleep 1
        wineserver -p"$IDLE_SECONDS" </dev/null >/dev/null 2>&1 9>&- || true
      done
      [ "$booted" -eq 1 ] || exit 1
      touch "$MARKER"
    elif [ "$started" -eq 0 ]; then
      wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
    ;;
  down)
    [ -d "$WINEPREFIX" ] && wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  fresh)
    "$0" down
    rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
    "$0" up
    ;;
  *)
    echo "usage: $0 up|down|fresh" >&2
    exit 2
    ;;
esac
