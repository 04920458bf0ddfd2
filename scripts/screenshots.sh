#!/usr/bin/env bash
# Renders the operator window to docs/window-{fresh,ports,image-question,flashing,question,verifying,done}.png: a real job on the
# simulated bridge under Qt's offscreen platform (about two minutes, in real time).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --target window_screenshots -j "$(nproc)"
# Qt wants a private runtime folder and warns on every start without one; CI machines
# and ssh sessions have none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-runtime.XXXXXX")"
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
QT_QPA_PLATFORM=offscreen "$dir/tests/window/window_screenshots" "$PWD/docs"
