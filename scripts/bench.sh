#!/usr/bin/env bash
# Builds and runs every benchmark (a few minutes: the simulated bridge runs at line speed).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-deps.sh
./scripts/build.sh build
export QT_QPA_PLATFORM=offscreen
for bench in program_page_bench flash_bench readback_bench logview_bench; do
  printf '\n==== %s ====\n' "$bench"
  "build/bench/$bench"
done
