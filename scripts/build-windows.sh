#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 into build-windows/ and packs them.
#
# Installs what it needs from Debian 12's packages (cross compiler, Wine, NSIS,
# osslsigncode, zip), builds the simulated bridge for this machine (the Windows tests
# run against it under Wine), then tovraktool-cli.exe and tovraktool.exe, statically
# linked, and leaves in build-windows/package/ an installer (NSIS) and a zip of the
# programs (both made from package/tovraktool-<version>/: the programs stripped,
# LICENSE.txt, NOTICES.txt) with their SHA256SUMS.
#
# Environment: BUILD_DIR (default build-windows), TOVRAK_HOST_SIM (a simulated bridge
# built for this machine already, e.g. build/bridge-sim/tovrak-bridge-sim; unset or
# empty: it is built in HOST_BUILD_DIR, default $BUILD_DIR/host), JOBS (default: all
# cores).
#
# Signing: given TOVRAK_SIGN_CERT (a certificate with its chain, PEM or DER, and
# TOVRAK_SIGN_KEY its private key; or a PKCS#12 file, .p12 or .pfx, alone), the two
# programs, the installer and the uninstaller it writes are signed with osslsigncode
# (packaging/windows/sign.sh), time-stamped by TOVRAK_SIGN_TIMESTAMP (an RFC 3161
# server) when it is set. The key's password, if it has one, is read from
# TOVRAK_SIGN_PASS while the packages are made and never stored. Without
# TOVRAK_SIGN_CERT the packages are unsigned.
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
  wine wine64 nsis zip unzip osslsigncode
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

# The certificate's files by their full paths (the build runs in another folder); given
# every time, so that a build without them is unsigned again.
sign_cert="" sign_key=""
if [ -n "${TOVRAK_SIGN_CERT:-}" ]; then
  sign_cert="$(realpath -e -- "$TOVRAK_SIGN_CERT")" ||
    { echo "build-windows.sh: TOVRAK_SIGN_CERT=$TOVRAK_SIGN_CERT is no file" >&2; exit 1; }
  case "$sign_cert" in
    *.p12|*.pfx|*.P12|*.PFX) ;;
    *) sign_key="$(realpath -e -- "${TOVRAK_SIGN_KEY:-}")" ||
         { echo "build-windows.sh: TOVRAK_SIGN_KEY='${TOVRAK_SIGN_KEY:-}' is no key file" >&2; exit 1; } ;;
  esac
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTOVRAK_HOST_SIM="$HOST_SIM" -DTOVRAK_SIGN_CERT="$sign_cert" \
  -DTOVRAK_SIGN_KEY="$sign_key" -DTOVRAK_SIGN_TIMESTAMP="${TOVRAK_SIGN_TIMESTAMP:-}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"  # the programs, the tests, the installer and the zip
ls -l "$BUILD_DIR"/tovraktool.exe "$BUILD_DIR"/tovraktool-cli.exe "$BUILD_DIR"/package/*.exe \
  "$BUILD_DIR"/package/*.zip "$BUILD_DIR"/package/SHA256SUMS
