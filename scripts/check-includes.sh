#!/usr/bin/env bash
# Fails when a file of the engine outside its system folders, of the command line, of
# the windows and their rules (window/), of the settings file (settings/) includes a
# POSIX-only or Linux-only header, or tests which system it is built for (_WIN32 and
# its kin): those belong in engine/platform/<system>/. The simulated bridge, the tests and the benchmarks are
# Linux programs and are not looked at.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

headers='termios|poll|sys/poll|sys/signalfd|sys/eventfd|unistd|fcntl|sys/fcntl|sys/ioctl|sys/file|sys/stat|sys/types|dirent|pthread'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(${headers})\\.h>"

mapfile -t files < <(
  { find engine -path engine/platform/posix -prune -o -path engine/platform/win32 -prune -o \
        -type f \( -name '*.cpp' -o -name '*.h' \) -print
    find cli window settings -type f \( -name '*.cpp' -o -name '*.h' \)
  } | sort)

if [ "${#files[@]}" -eq 0 ]; then
  echo "check-includes: no files found under $PWD" >&2
  exit 1
fi
if grep -nE "$pattern" "${files[@]}"; then
  echo "check-includes: the lines above include system headers that belong in engine/platform/<system>/" >&2
  exit 1
fi
# Nor do they ask which system they are built for: that is the system folder's to know
# (the Win32 dialog in window/win32/ exists only for Windows and is not looked at).
mapfile -t neutral < <(printf '%s\n' "${files[@]}" | grep -v '^window/win32/')
if grep -nE '\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__)\b' "${neutral[@]}"; then
  echo "check-includes: the lines above test the system outside engine/platform/<system>/" >&2
  exit 1
fi
echo "check-includes: ${#files[@]} files, none includes a POSIX-only or Linux-only header" \
  "or tests the system"
