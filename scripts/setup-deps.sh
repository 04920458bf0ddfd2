#!/usr/bin/env bash
# Installs what building and testing tovraktool needs, from Debian 12's packages.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev libudev-dev
  clang libclang-rt-14-dev
  xdg-utils
  # The window under a real X server, driven by real key events.
  xvfb xdotool qt6-qpa-plugins fonts-dejavu-core
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
