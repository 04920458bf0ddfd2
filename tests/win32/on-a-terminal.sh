#!/usr/bin/env bash
# on-a-terminal.sh PROGRAM [ARG...]
#
# Runs the Windows PROGRAM under Wine with a pseudo-terminal as its standard streams,
# where Wine gives it a console of its own, as cmd gives one on Windows. The exit
# status is PROGRAM's; TOVRAK_TEST_CONSOLE=1 tells it that a console is promised.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export TOVRAK_TEST_CONSOLE=1
"$root/scripts/wine-prefix.sh" up
exec script --quiet --return --command "$(printf '%q ' wine "$@")" /dev/null </dev/null
