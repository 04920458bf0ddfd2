#!/usr/bin/env bash
# Builds the Debian package of tovraktool into build-package/ and checks it with lintian:
#   build-package/tovraktool_<version>_<arch>.deb   (and its -dbgsym, .buildinfo, .changes)
# Install it with: sudo apt-get install ./build-package/tovraktool_*.deb
#
# Packaging is debhelper's (debian/), with CMake underneath, rather than CPack's DEB
# generator: debhelper is what Debian builds its own packages with, so the package gets
# Debian's build flags and hardening, stripped programs with a -dbgsym package beside
# them (dh_strip), dependencies computed from the shared libraries (dh_shlibdeps),
# compressed manual pages and changelog, the copyright file and md5sums, all as lintian
# expects them, without restating any of it in CMake. CPack would need each of those
# spelled out by hand.
#
# The build is Release with Debian's flags beneath it, and builds and runs the tests
# that are not labelled realtime (dh_auto_test; DEB_BUILD_OPTIONS=nocheck leaves them
# out), so that the one build checks the package, Release and Debian's flags.
#
# The build works on a copy of the sources in build-package/src, so that the checkout
# stays clean; the real FPGA images some tests read are named where they lie
# (../shared/fixtures/real beside the checkout), never copied. Environment:
# TOVRAK_PACKAGE_JOBS (parallel compiles, default: all cores), TOVRAK_PACKAGE_TEST_JOBS
# (parallel tests, default: TOVRAK_PACKAGE_JOBS),
# TOVRAK_WARNINGS_AS_ERRORS (ON: every warning fails the build, as in the test command;
# default OFF), DEB_BUILD_OPTIONS (passed on, with parallel= added).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
OUT="$ROOT/build-package"
JOBS="${TOVRAK_PACKAGE_JOBS:-$(nproc)}"

# shellcheck source=lib/packages.sh
. "$ROOT/scripts/lib/packages.sh"

# The packaging tools, then whatever debian/control asks for to build.
TOOLS=(build-essential dpkg-dev debhelper fakeroot lintian help2man)
install_missing "${TOOLS[@]}"
if ! dpkg-checkbuilddeps debian/control 2>/dev/null; then
  "${APT_GET[@]}" update
  "${APT_GET[@]}" build-dep -y --no-install-recommends ./
fi

# A copy of the sources: the files git knows (tracked or new, not ignored), or, outside
# a git checkout, everything except build folders.
rm -rf "$OUT"
mkdir -p "$OUT/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$OUT/src"
else
  tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C "$OUT/src"
fi

if [ -z "${TOVRAK_FIXTURES_DIR:-}" ] && [ -d "$ROOT/../shared/fixtures/real" ]; then
  TOVRAK_FIXTURES_DIR="$(cd "$ROOT/../shared/fixtures/real" && pwd)"
fi
export TOVRAK_FIXTURES_DIR="${TOVRAK_FIXTURES_DIR:-}"
export TOVRAK_WARNINGS_AS_ERRORS="${TOVRAK_WARNINGS_AS_ERRORS:-OFF}"
export TOVRAK_PACKAGE_TEST_JOBS="${TOVRAK_PACKAGE_TEST_JOBS:-$JOBS}"

echo "==== package: dpkg-buildpackage in $OUT/src"
(cd "$OUT/src" &&
   DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$JOBS" dpkg-buildpackage -b -us -uc)

shopt -s nullglob
debs=("$OUT"/tovraktool_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "package: expected one tovraktool_*.deb in $OUT, found ${#debs[@]}" >&2
  exit 1
fi
echo "==== package: lintian ${debs[0]##*/}"
lintian --fail-on error --info "${debs[0]}"
echo "==== package: contents"
dpkg-deb --info "${debs[0]}" | sed -n '/Package:/,$p'
dpkg-deb --contents "${debs[0]}"
echo "package: ${debs[0]}"
