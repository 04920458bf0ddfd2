#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, the Debian package (built in
# Release with Debian's packaging flags and with the tests that need no real-time run,
# checked by lintian, installed with apt-get and tried), the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the tests that run two threads under
# ThreadSanitizer, each libFuzzer target for a bounded time, and the Windows programs
# cross-built and tested under Wine. Every build treats warnings as errors. Ends with
# one summary line per stage (with its time) and exits non-zero when any stage failed.
#
# The CMake builds are the presets of CMakePresets.json (default, asan, tsan, fuzz),
# each building only what its stage runs; this script adds what presets cannot do: the
# Debian package, the fuzzer runs, the Windows cross build under Wine, and one compiler
# cache (ccache, in build-ccache/) for every build of a run. The presets release and
# dpkg-buildflags stay for a build of one's own; the package build checks both here.
#
# Environment: TOVRAK_TEST_JOBS (parallel tests of the normal and the package stage,
# default: four per core, at most 32: the tests spend most of their time waiting on
# ptys, child processes and the simulated bridge, not on a core; on 2 cores they keep
# them less than half busy), TOVRAK_SANITIZER_TEST_JOBS (the same for the sanitizer
# stages, default TOVRAK_TEST_JOBS), TOVRAK_WINE_TEST_JOBS (the tests under Wine, which
# share one Wine server: default two per core, at most 8), TOVRAK_FUZZ_SECONDS (per
# target, default 30).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

CORES="$(nproc)"
TEST_JOBS="${TOVRAK_TEST_JOBS:-$(( CORES * 4 < 32 ? CORES * 4 : 32 ))}"
SANITIZER_TEST_JOBS="${TOVRAK_SANITIZER_TEST_JOBS:-$TEST_JOBS}"
WINE_TEST_JOBS="${TOVRAK_WINE_TEST_JOBS:-$(( CORES * 2 < 8 ? CORES * 2 : 8 ))}"
FUZZ_SECONDS="${TOVRAK_FUZZ_SECONDS:-30}"
FUZZERS=(settings sim_core job)

# The version stands once, in the project() line of CMakeLists.txt.
VERSION="$(sed -n 's/^project(tovraktool VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"

# One compiler cache for every build of the run (the package's, the cross build's and
# the fuzzers' included); CMake takes the launcher from the environment when it first
# configures a folder.
export CCACHE_DIR="${CCACHE_DIR:-$ROOT/build-ccache}"
export CCACHE_BASEDIR="$ROOT"
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

export QT_QPA_PLATFORM=offscreen
# Qt wants a private runtime folder and warns on every start without one; CI machines
# and ssh sessions have none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-runtime.XXXXXX")"
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi

# A preset of CMakePresets.json, configured and built (its build preset names what the
# stage needs). The project's own builds turn every warning into an error; a user's
# build only shows them.
build() {  # preset, cmake configure args...
  local preset="$1"
  shift
  cmake --preset "$preset" "$@" >/dev/null && cmake --build --preset "$preset" -j "$CORES"
}

declare -a SUMMARY=()
FAILED=0
STAGE_START=$SECONDS
begin() { STAGE_START=$SECONDS; }  # the stage's clock, for its summary line
record() {  # stage, status (0 = passed), detail
  local took=$((SECONDS - STAGE_START))
  took="$(printf '%2dm%02ds' $((took / 60)) $((took % 60)))"
  if [ "$2" -eq 0 ]; then
    SUMMARY+=("$(printf '%-16s PASS  %s%s' "$1" "$took" "${3:+  $3}")")
  else
    SUMMARY+=("$(printf '%-16s FAIL  %s  %s' "$1" "$took" "$3")")
    FAILED=1
  fi
}

banner() { printf '\n==== %s ====\n' "$*"; }

# ctest for a stage: the tests a run failed are kept, by name, in FOLDER/failed-tests.txt,
# for the stage's summary line (the summary is what stays in view at the end of a long
# log). With `split`, the tests labelled realtime run in a pass of their own, twice as
# many at once as the others: they spend their time waiting on the simulated bridge's
# real erase and pages, not on a core.
run_tests() {  # build folder, jobs, split|whole, ctest args...
  local dir="$1" jobs="$2" pace="$3" status=0
  shift 3
  local log="$dir/Testing/Temporary/LastTestsFailed.log" kept="$dir/failed-tests.txt"
  rm -f "$kept"
  local -a passes=("")
  [ "$pace" = split ] && passes=(-LE -L)
  for pass in "${passes[@]}"; do
    local -a args=("$@")
    local n="$jobs"
    if [ -n "$pass" ]; then
      args+=("$pass" realtime)
      [ "$pass" = -L ] && n=$((jobs * 2))
    fi
    rm -f "$log"
    ctest "${args[@]}" -j "$n" || status=1
    if [ -f "$log" ]; then cut -d: -f2- "$log" >>"$kept"; fi
  done
  return "$status"
}

failed_tests() {  # build folder -> "; failed: NAME ..." or nothing
  local kept="$1/failed-tests.txt"
  [ -s "$kept" ] || return 0
  printf '; failed:'
  head -n 8 "$kept" | while read -r name; do printf ' %s' "$name"; done
  [ "$(wc -l <"$kept")" -le 8 ] || printf ' ...'
}

# shellcheck source=lib/packages.sh
. "$ROOT/scripts/lib/packages.sh"

# Sanitizer reports of every process of a stage (tests, the simulated bridge and the
# command line they start) go to files in one folder: a report anywhere fails the stage,
# whatever the process's exit status did to its test.
reports_in() {  # folder -> prints the count, shows the reports
  local folder="$1" count
  count="$(find "$folder" -type f | wc -l)"
  if [ "$count" -gt 0 ]; then
    for report in "$folder"/*; do
      echo "---- $report"
      head -n 60 "$report"
    done >&2
  fi
  echo "$count"
}

sanitizer_stage() {  # stage, preset, build folder, split|whole (run_tests)
  local stage="$1" preset="$2" dir="$3" pace="$4"
  begin
  banner "$stage: build in $dir"
  if ! build "$preset"; then
    record "$stage" 1 "build failed"
    return
  fi
  local reports="$ROOT/$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  banner "$stage: tests"
  local status=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp:log_path=$reports/tsan" \
    run_tests "$dir" "$SANITIZER_TEST_JOBS" "$pace" --preset "$preset" || status=$?
  local count
  count="$(reports_in "$reports")"
  if [ "$status" -ne 0 ]; then
    record "$stage" 1 "tests failed; $count sanitizer report(s) in $dir/sanitizer-reports$(failed_tests "$dir")"
  elif [ "$count" -ne 0 ]; then
    record "$stage" 1 "$count sanitizer report(s) in $dir/sanitizer-reports"
  else
    record "$stage" 0 ""
  fi
}

fuzz_stage() {
  local dir=build-fuzz
  begin
  banner "fuzz: build in $dir"
  if ! build fuzz; then
    for name in "${FUZZERS[@]}"; do record "fuzz:$name" 1 "build failed"; done
    return
  fi
  local runs="$ROOT/$dir/runs"
  rm -rf "$runs" && mkdir -p "$runs"
  declare -A pids=()
  for name in "${FUZZERS[@]}"; do
    local target="fuzz_$name" work="$runs/fuzz_$name"
    # The runs work on a copy, so they never grow the committed corpus.
    mkdir -p "$work/artifacts"
    cp -r "fuzz/corpus/$target" "$work/corpus"
    local -a args=(-max_total_time="$FUZZ_SECONDS" -timeout=60 -rss_limit_mb=4096
                   -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus")
    case "$name" in
      settings) args+=(-max_len=8192) ;;
      job)
        args+=(-max_len=3145728)
        # The real images, when present, are read from where they lie (never copied).
        if [ -d "$ROOT/../shared/fixtures/real" ]; then args+=("$ROOT/../shared/fixtures/real"); fi ;;
    esac
    banner "fuzz:$name for ${FUZZ_SECONDS} s (log in $work/log.txt)"
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$dir/fuzz/$target" "${args[@]}" >"$work/log.txt" 2>&1 &
    pids[$name]=$!
  done
  for name in "${FUZZERS[@]}"; do
    local work="$runs/fuzz_$name" status=0
    wait "${pids[$name]}" || status=$?
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
      tail -n 60 "$work/log.txt" >&2
      record "fuzz:$name" 1 "status $status; inputs in $dir/runs/fuzz_$name/artifacts"
    else
      grep -E '^stat::number_of_executed_units' "$work/log.txt" || true
      record "fuzz:$name" 0 ""
    fi
  done
}

# The Windows programs, cross-built by build-windows.sh and tested under Wine: the
# unit suites, the command line and the window against the simulated bridge (the normal
# build's, when it has one). One fresh Wine prefix per run, its server kept up while the
# tests run and stopped after. The build signs the programs, the installer and the
# uninstaller with a throwaway certificate made here (its key under a password of this
# run, which only the build's environment holds), so that the signing is tried on every
# run; the package test checks the signatures against that certificate.
windows_stage() {
  local dir=build-windows sim="$ROOT/build/bridge-sim/tovrak-bridge-sim"
  local signing="$ROOT/$dir/test-signing" pass
  begin
  banner "windows: cross-build in $dir"
  [ -x "$sim" ] || sim=""
  install_missing openssl
  mkdir -p "$signing"
  pass="$(head -c 24 /dev/urandom | base64)"
  if ! TOVRAK_SIGN_PASS="$pass" openssl req -x509 -newkey rsa:3072 -sha256 -days 7 \
         -subj "/CN=tovraktool test signing" -addext keyUsage=critical,digitalSignature \
         -addext extendedKeyUsage=codeSigning -passout env:TOVRAK_SIGN_PASS \
         -keyout "$signing/key.pem" -out "$signing/cert.pem" 2>"$signing/openssl.log"; then
    cat "$signing/openssl.log" >&2
    record windows 1 "no test certificate (openssl req)"
    return
  fi
  if ! TOVRAK_HOST_SIM="$sim" TOVRAK_SIGN_CERT="$signing/cert.pem" TOVRAK_SIGN_KEY="$signing/key.pem" \
       TOVRAK_SIGN_PASS="$pass" ./scripts/build-windows.sh -DTOVRAK_WARNINGS_AS_ERRORS=ON; then
    record windows 1 "build failed"
    return
  fi
  banner "windows: tests under Wine"
  local status=0
  WINEPREFIX="$ROOT/$dir/wine-prefix" ./scripts/wine-prefix.sh fresh
  (unset DISPLAY; export WINEPREFIX="$ROOT/$dir/wine-prefix"
   run_tests "$dir" "$WINE_TEST_JOBS" whole --test-dir "$dir" --output-on-failure) ||
    status=$?
  WINEPREFIX="$ROOT/$dir/wine-prefix" ./scripts/wine-prefix.sh down
  if [ "$status" -ne 0 ]; then
    record windows 1 "tests under Wine failed$(failed_tests "$dir")"
  elif [ ! -f "$dir/package/tovraktool-$VERSION-setup.exe" ] ||
       [ ! -f "$dir/package/tovraktool-$VERSION-windows-x64.zip" ] ||
       [ ! -f "$dir/package/SHA256SUMS" ]; then
    record windows 1 "no installer, zip or SHA256SUMS in $dir/package"
  else
    record windows 0 ""
  fi
}

# What the package puts where people look, as installed: every option of every
# command's --help in the manual page, the completions found by each shell's own
# loader, the desktop file, the MIME type of the images in shared-mime-info's database,
# and the AppStream data through a pedantic validation. Prints each problem; returns 1
# when there is any.
installed_docs_check() {  # manual page file
  local page="$1" roff status=0 command option
  roff="$(zcat -f "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g')"
  local -a commands=("") subs
  subcommands() { "$@" --help | sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][-a-z0-9]*\) .*/\1/p'; }
  mapfile -t subs < <(subcommands /usr/bin/tovraktool-cli)
  for command in "${subs[@]}"; do
    commands+=("$command")
    while read -r sub; do [ -n "$sub" ] && commands+=("$command $sub"); done \
      < <(subcommands /usr/bin/tovraktool-cli $command)
  done
  for command in "${commands[@]}"; do
    # shellcheck disable=SC2086  # the command's words
    for option in $(/usr/bin/tovraktool-cli $command --help |
                    sed -n 's/^ \{2,4\}\(-[^ ]*\).*/\1/p' | tr ',' ' '); do
      if ! grep -qE -- "(^|[ ,])${option}([^-a-z0-9]|\$)" <<<"$roff"; then
        echo "the manual page lacks $option of 'tovraktool-cli $command'"
        status=1
      fi
    done
  done
  local home
  home="$(mktemp -d)"
  if [ "$(HOME="$home" bash --norc -c '. /usr/share/bash-completion/bash_completion
        _completion_loader tovraktool-cli; COMP_WORDS=(tovraktool-cli ver); COMP_CWORD=1
        _tovraktool_cli tovraktool-cli ver tovraktool-cli; echo "${COMPREPLY[*]}"' 2>&1)" != verify ]; then
    echo "bash-completion does not load the completion of tovraktool-cli"
    status=1
  fi
  if ! HOME="$home" zsh -f -c 'autoload -Uz compinit && compinit -u -d "$HOME/zcompdump" &&
        [[ $_comps[tovraktool-cli] == _tovraktool-cli ]]'; then
    echo "zsh's compinit does not find _tovraktool-cli"
    status=1
  fi
  if [ "$(HOME="$home" XDG_CONFIG_HOME="$home" fish -c 'complete -C "tovraktool-cli ver"' | cut -f1)" != verify ]; then
    echo "fish does not find the completion of tovraktool-cli"
    status=1
  fi
  rm -rf "$home"
  if ! desktop-file-validate /usr/share/applications/tovraktool.desktop; then
    echo "desktop-file-validate refuses the desktop file"
    status=1
  fi
  if ! grep -q '^[0-9]*:application/x-raw-programming-data:\*\.rpd$' /usr/share/mime/globs2; then
    echo "shared-mime-info's database gives *.rpd no application/x-raw-programming-data"
    status=1
  fi
  if ! appstreamcli validate --pedantic --no-net /usr/share/metainfo/org.example.tovraktool.metainfo.xml; then
    echo "appstreamcli validate --pedantic refuses the AppStream data"
    status=1
  fi
  return "$status"
}

# The package as a user gets it: built by scripts/package-deb.sh in Release with
# Debian's packaging flags (dpkg-buildflags, hardening) and every warning an error, the
# tests not labelled realtime run in that build (dh_auto_test: other optimisation and
# hardening flags meet other warnings and other code paths), checked by lintian;
# installed on this machine with apt-get, then the installed programs:
# --version, the manual page and the rest of installed_docs_check, and one flash of a
# generated image onto the installed simulated bridge, checked in the simulator's flash
# file.
package_stage() {
  begin
  banner "package: build and lintian"
  if ! TOVRAK_WARNINGS_AS_ERRORS=ON TOVRAK_PACKAGE_JOBS="$CORES" TOVRAK_PACKAGE_TEST_JOBS="$TEST_JOBS" \
       ./scripts/package-deb.sh; then
    record package 1 "scripts/package-deb.sh failed (the Release build with Debian's flags, its tests, or lintian)"
    return
  fi
  banner "package: install with apt-get"
  install_missing man-db appstream desktop-file-utils bash-completion zsh fish
  local debs=(build-package/tovraktool_*.deb) deb_version
  deb_version="$(dpkg-deb --field "${debs[0]}" Version)"
  if [ "$deb_version" != "$VERSION" ]; then
    record package 1 "the package is version $deb_version (debian/changelog), the project $VERSION"
    return
  fi
  if ! "${APT_GET[@]}" install -y --reinstall "./${debs[0]}"; then
    record package 1 "apt-get install ./${debs[0]} failed"
    return
  fi

  banner "package: the installed programs"
  local version page
  version="$(/usr/bin/tovraktool-cli --version)"
  if [ "$version" != "tovraktool-cli $VERSION" ]; then
    record package 1 "installed tovraktool-cli --version said '$version'"
    return
  fi
  if ! page="$(man -w tovraktool-cli)"; then
    record package 1 "man -w tovraktool-cli found no page (is /usr/share/man excluded by dpkg here?)"
    return
  fi
  echo "$version; manual page $page"
  local problems
  if ! problems="$(installed_docs_check "$page")"; then
    echo "$problems" >&2
    record package 1 "the installed manual page, completions, desktop file, MIME type or AppStream data: $(echo "$problems" | head -n 1)"
    return
  fi

  local work sim status=0 waited=0
  work="$(mktemp -d)"
  # Three pages and a partial one, each page different and none of them blank.
  # Shaped as raw programming data begins: 0xFF padding, then the sync byte 0x6A.
  { head -c 32 /dev/zero | tr '\0' '\377'; printf '\152'; seq -w 1 999 | tr -d '\n' | head -c 867; } \
    >"$work/image.rpd"
  /usr/bin/tovrak-bridge-sim --link "$work/bridge" --flash "$work/flash.bin" >"$work/sim.out" &
  sim=$!
  while [ ! -e "$work/bridge" ] && [ "$waited" -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
  (cd "$work" && /usr/bin/tovraktool-cli flash --verify --port "$work/bridge" "$work/image.rpd") \
    >"$work/flash.out" 2>&1 || status=$?
  kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null
  local rest
  rest="$(tail -c +901 "$work/flash.bin" | tr -d '\377' | wc -c)"
  if [ "$status" -ne 0 ] || ! cmp -s -n 900 "$work/image.rpd" "$work/flash.bin" || [ "$rest" -ne 0 ]; then
    cat "$work/flash.out" >&2
    record package 1 "flash onto the installed simulator: status $status, flash file differs or not blank after the image"
  else
    tail -n 2 "$work/flash.out"; echo
    record package 0 "(also Release and Debian's flags, the tests not labelled realtime)"
  fi
  rm -rf "$work"
}

banner "set-up"
if ! ./scripts/setup-deps.sh; then
  echo "setting up the dependencies failed" >&2
  exit 1
fi

begin
banner "normal: build in build"
if build default; then
  banner "normal: tests"
  rm -f build/tests/hardening/{fault_matrix,bad_input,bad_input_settings}.txt
  if run_tests build "$TEST_JOBS" split --preset default; then
    record normal 0 ""
  else
    record normal 1 "tests failed$(failed_tests build)"
  fi
  # ctest keeps the output of passing tests to itself; the tables the hardening tests
  # publish beside themselves are shown here.
  for table in fault_matrix bad_input bad_input_settings; do
    if [ -f "build/tests/hardening/$table.txt" ]; then
      cat "build/tests/hardening/$table.txt"
    else
      echo "(no $table table: its test did not run)"
    fi
  done
else
  record normal 1 "build failed"
fi

package_stage
sanitizer_stage asan+ubsan asan build-asan split
sanitizer_stage tsan tsan build-tsan whole
fuzz_stage
windows_stage

banner "summary"
printf '%s\n' "${SUMMARY[@]}"
passed=0
for line in "${SUMMARY[@]}"; do case "$line" in *" PASS"*) passed=$((passed + 1)) ;; esac; done
echo "stages: $passed passed, $(( ${#SUMMARY[@]} - passed )) failed; $((SECONDS / 60)) min in all"
ccache --show-stats 2>/dev/null | grep -E '^(Cacheable calls|  Hits|  Misses)' || true
exit "$FAILED"
