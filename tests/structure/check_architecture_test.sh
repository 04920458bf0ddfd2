#!/usr/bin/env bash
# scripts/check-architecture.sh against small trees: a tree that keeps every rule
# passes, and each case below breaks one rule and must fail with its message.
# Usage: check_architecture_test.sh <source root>
set -euo pipefail
script="$1/scripts/check-architecture.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A tree that keeps every rule: two engine modules (frames below link), one platform
# header that platform.h includes, a front end, and one process-wide variable where
# the document says it lives.
make_tree() {
  local root="$1"
  rm -rf "$root"
  mkdir -p "$root/engine/platform/posix" "$root/cli" "$root/settings" "$root/window/rules" \
           "$root/bridge-sim" "$root/bridge-inproc"
  printf '#pragma once\n' > "$root/engine/frames.h"
  printf '#include "engine/frames.h"\n' > "$root/engine/frames.cpp"
  printf '#pragma once\n#include "engine/platform/serial.h"\n' > "$root/engine/link.h"
  printf '#include "engine/link.h"\n#include "engine/frames.h"\n' > "$root/engine/link.cpp"
  printf '#pragma once\n' > "$root/engine/platform/serial.h"
  printf '#pragma once\n#include "engine/platform/serial.h"\n' > "$root/engine/platform.h"
  printf '#include "engine/platform/serial.h"\n#include <termios.h>\n' \
    > "$root/engine/platform/posix/serial.cpp"
  printf '#include "engine/link.h"\n#include <CLI/CLI.hpp>\nint g_count = 0;\n' > "$root/cli/main.cpp"
  printf '## Process-wide state\n\n- `cli/main.cpp`: a count\n\n## Naming\n' \
    > "$root/ARCHITECTURE.md"
}

# name | what breaks the rule (run in the tree) | a part of the message it must give
cases=(
  'engine includes a front end|printf "#include \"cli/run.h\"\n" >> engine/link.cpp|which engine/ may not include'
  'settings includes the CLI library|printf "#include <CLI/CLI.hpp>\n" > settings/s.cpp|only cli may include'
  'engine includes a system folder|printf "#include \"engine/platform/posix/x.h\"\n" >> engine/frames.cpp|which engine/ may not include'
  'a folder with no row|mkdir -p engine/extra && touch engine/extra/x.cpp|has no row in the layers'
  'frames include the link back|printf "#include \"engine/link.h\"\n" >> engine/frames.cpp|include each other in a circle'
  'platform.h misses a header|printf "#pragma once\n" > engine/platform/stop.h|does not include engine/platform/stop.h'
  'a global outside the list|printf "int g_other = 1;\n" >> engine/link.cpp|engine/link.cpp keeps process-wide state'
  'a static local outside the list|printf "void F() {\n  static int calls;\n}\n" >> engine/frames.cpp|engine/frames.cpp keeps process-wide state'
  'the engine reads the window'"'"'s state|printf "bool Stopped() { return g_bAbortRequested.load(); }\n" >> engine/link.cpp|names the window'"'"'s state'
  'the list names a file that is gone|rm cli/main.cpp|there is no such file'
  'the document lists nothing|printf "## Naming\n" > ARCHITECTURE.md|lists no file under'
)

status=0
make_tree "$work/tree"
if ! out="$("$script" "$work/tree" 2>&1)"; then
  echo "FAIL a tree that keeps every rule: $out"
  status=1
fi
# A constant and a function declared static are no state.
printf 'void G() {\n  static const int limit = 3;\n  static constexpr int more = 4;\n}\nstruct S {\n  static int Count(int x);\n};\n' \
  >> "$work/tree/engine/link.cpp"
if ! out="$("$script" "$work/tree" 2>&1)"; then
  echo "FAIL constants and static functions taken for state: $out"
  status=1
fi

for entry in "${cases[@]}"; do
  IFS='|' read -r name breaks expected <<< "$entry"
  make_tree "$work/tree"
  (cd "$work/tree" && eval "$breaks")
  if out="$("$script" "$work/tree" 2>&1)"; then
    echo "FAIL $name: the script passed"
    status=1
  elif [[ "$out" != *"$expected"* ]]; then
    echo "FAIL $name: no \"$expected\" in: $out"
    status=1
  else
    echo "ok   $name"
  fi
done
exit "$status"
