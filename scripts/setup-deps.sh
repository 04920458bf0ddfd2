#!/usr/bin/env bash
# Installs what building and testing tovraktool needs, from Debian 12's packages.
set -euo pipefail
# shellcheck source=lib/packages.sh
. "$(dirname "$0")/lib/packages.sh"
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  # One compiler cache for the builds of the test command.
  ccache
  libcli11-dev qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev libudev-dev
  clang libclang-rt-14-dev
  xdg-utils
  # The window under a real X server, driven by real key events.
  xvfb xdotool qt6-qpa-plugins fonts-dejavu-core
  # What a screen reader sees of the window: the accessibility bus and its Python client.
  at-spi2-core dbus-daemon python3-pyatspi
  # The tests read the command line's JSON lines back.
  nlohmann-json3-dev
  # The manual pages are made from the programs' --help; the tests check them, the
  # shell completions in each shell, the AppStream data and the desktop file.
  help2man bash-completion zsh fish appstream desktop-file-utils shared-mime-info
)
install_missing "${PACKAGES[@]}"
