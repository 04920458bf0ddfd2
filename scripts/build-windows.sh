#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 into build-windows/ and packs them.
#
# Installs what it needs from Debian 12's packages (cross compiler, Wine, NSIS, zip),
# builds the simulated bridge for this machine (the Windows tests run against it
# under Wine), then tovraktool-cli.exe and tovraktool.exe, statically linked, and
# leaves in build-windows/package/ an installer (NSIS) and a zip of the programs
# (both made from package/tovraktool-<version>/: the programs stripped, LICENSE.txt,
# NOTICES.txt).
#
# Environment: BUILD_DIR (default build-windows), TOVRAK_HOST_SIM (a simulated bridge
# built for this machine already, e.g. build/bridge-sim/tovrak-bridge-sim; unset or
# empty: it is built in HOST_BUILD_DIR, default $BUILD_DIR/host), JOBS (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="${BUILD_DIR:-build-windows}"
HOST_BUILD_DIR="${HOST_BUILD_DIR:-$BUILD_DIR/host}"
JOBS="${JOBS:-$(nproc)}"

# shellcheck source=lib/packages.sh
. "$ROOT/scripts/lib/packages.sh"
PACKAGES=(
  build-essential cmake ninja-build
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest libcli11-dev nlohmann-json3-dev
  wine wine64 nsis zip unzip
  xvfb xdotool x11-apps imagemagick
)
install_missing "${PACKAGES[@]}"

# The simulated bridge, for this machine.
HOST_SIM="${TOVRAK_HOST_SIM:-}"
if [ -z "$HOST_SIM" ]; then
  cmake -S . -B "$HOST_BUILD_DIR" -G Ninja -DTOVRAK_BUILD_WINDOW=OFF -DTOVRAK_BUILD_TESTS=OFF \
    -DTOVRAK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$HOST_BUILD_DIR" -j "$JOBS" --target tovrak-bridge-sim
  HOST_SIM="$ROOT/$HOST_BUILD_DIR/bridge-sim/tovrak-bridge-sim"
elif [ ! -x "$HOST_SIM" ]; then
  echo "build-windows.sh: TOVRAK_HOST_SIM=$HOST_SIM is not a program" >&2
  exit 1
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTOVRAK_HOST_SIM="$HOST_SIM" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"  # the programs, the tests, the installer and the zip
ls -l "$BUILD_DIR"/tovraktool.exe "$BUILD_DIR"/tovraktool-cli.exe "$BUILD_DIR"/package/*.exe \
  "$BUILD_DIR"/package/*.zip
