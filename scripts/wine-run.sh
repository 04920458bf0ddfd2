#!/usr/bin/env bash
# Runs a Windows program under Wine in the test prefix (see wine-prefix.sh); CTest
# starts every Windows test through it.
#
# Under load a start of wine now and then ends at once with a failure status and not a
# byte of output, before the program ran at all. Such a start is tried again (up to
# three times); any run that printed something counts as the program's own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
out="$(mktemp "${TMPDIR:-/tmp}/tovrak-wine-run.XXXXXX")"
err="$out.err"
trap 'rm -f "$out" "$err"' EXIT
status=0
for attempt in 1 2 3; do
  "$here/wine-prefix.sh" up
  status=0
  wine "$@" >"$out" 2>"$err" || status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then break; fi
  echo "wine-run.sh: wine $1 ended with $status before printing anything (attempt $attempt)" >&2
  sleep 1
done
cat "$out"
cat "$err" >&2
exit "$status"
