#!/usr/bin/env bash
# Builds and runs every benchmark (a few minutes: the simulated bridge runs at line speed).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
./scripts/build.sh build
export QT_QPA_PLATFORM=offscreen
# Qt wants a private runtime folder and warns on every start without one; CI machines
# and ssh sessions have none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-runtime.XXXXXX")"
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
for bench in program_page_bench flash_bench readback_bench workshop_bench real_line_bench logview_bench; do
  printf '\n==== %s ====\n' "$bench"
  "build/bench/$bench"
done
