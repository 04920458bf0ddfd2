#!/usr/bin/env bash
# Renders the operator window to docs/window-{fresh,ports,flashing,question,done}.png: a real job on the
# simulated bridge under Qt's offscreen platform (about a minute, in real time).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" --target window_screenshots -j "$(nproc)"
QT_QPA_PLATFORM=offscreen "$dir/tests/window/window_screenshots" "$PWD/docs"
