#!/usr/bin/env bash
# Holds the code to what ARCHITECTURE.md says of its shape, the part a script can read:
#  - the layers: which folders' files include which folders' headers (the table below,
#    the same as the document's), and which libraries a folder may include;
#  - no include circle among the engine's files (a file pair x.h/x.cpp is one node);
#  - engine/platform.h includes every header of engine/platform/;
#  - process-wide state: variables named g_... and mutable statics inside functions
#    and classes stand only in the files the document's "Process-wide state" lists;
#  - the window's state (window/rules/window_state.h) is named nowhere below the window:
#    no file of engine/, settings/, cli/ or the bridges mentions its variables.
# Usage: check-architecture.sh [root]; the root defaults to this tree. Prints what is
# wrong and fails; prints one summary line and succeeds otherwise.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

failed=0
fail() {
  echo "check-architecture: $*" >&2
  failed=1
}

# The folder of a path, as the rules name it: "engine/platform/posix" for
# engine/platform/posix/serial.cpp.
folder_of() { dirname "$1"; }

# What the files of each folder may include with #include "...". A word ending in '/'
# is a folder's own files (not its subfolders); any other word is one file.
declare -A MAY_INCLUDE=(
  [engine]="engine/ engine/platform/ tovrak_version.h"
  [engine/platform]="engine/platform/"
  [engine/platform/posix]="engine/platform/posix/ engine/platform/ engine/platform.h engine/constants.h"
  [engine/platform/win32]="engine/platform/win32/ engine/platform/ engine/platform.h engine/constants.h"
  [settings]="settings/ engine/ engine/platform/"
  [window/rules]="window/rules/ settings/ engine/ engine/platform/"
  [window/qt]="window/qt/ window/rules/ settings/ engine/ engine/platform/"
  [window/win32]="window/win32/ window/rules/ settings/ engine/ engine/platform/ engine/platform/win32/wide_text.h res/resource.h"
  [cli]="cli/ settings/ engine/ engine/platform/"
  [bridge-sim]="bridge-sim/"
  [bridge-inproc]="bridge-inproc/ engine/ engine/platform/ bridge-sim/sim_core.h"
)
# The libraries (#include <...>, by the start of the name) and the folders that may
# include them; no other folder may.
declare -A LIBRARY_FOLDERS=(
  ['Q']="window/qt"
  ['CLI/']="cli"
  ['nlohmann/']="cli"
  ['windows.h']="window/win32 engine/platform/win32"
  ['libudev.h']="engine/platform/posix"
)

allowed() {  # allowed <folder> <included path>
  local word
  for word in ${MAY_INCLUDE[$1]}; do
    if [[ "$word" == */ ]]; then
      [[ "$2" == "$word"* && "${2#"$word"}" != */* ]] && return 0
    else
      [[ "$2" == "$word" ]] && return 0
    fi
  done
  return 1
}

mapfile -t files < <(find engine settings window cli bridge-sim bridge-inproc -type f \
                       \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-architecture: no files found under $PWD" >&2
  exit 1
fi

# 1. The layers.
for file in "${files[@]}"; do
  folder="$(folder_of "$file")"
  if [ -z "${MAY_INCLUDE[$folder]+set}" ]; then
    fail "$file: its folder $folder has no row in the layers (ARCHITECTURE.md and this script)"
    continue
  fi
  while IFS= read -r included; do
    allowed "$folder" "$included" ||
      fail "$file includes \"$included\", which $folder/ may not include"
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
  while IFS= read -r library; do
    for start in "${!LIBRARY_FOLDERS[@]}"; do
      [[ "$library" == "$start"* ]] || continue
      [[ " ${LIBRARY_FOLDERS[$start]} " == *" $folder "* ]] ||
        fail "$file includes <$library>, which only ${LIBRARY_FOLDERS[$start]} may include"
    done
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/\1/p' "$file")
done

# 2. No circle among the engine's files: x.h and x.cpp are one node, an include of
# y.h an edge from x to y. tsort names the files of a circle when it meets one.
edges="$(for file in engine/*.h engine/*.cpp; do
  [ -e "$file" ] || continue
  from="$(basename "${file%.*}")"
  echo "$from $from"  # every file a node, even one that includes nothing of the engine
  sed -nE 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"engine/([a-z0-9_]+)\.h".*|\1|p' "$file" |
    while IFS= read -r to; do [ "$to" = "$from" ] || echo "$from $to"; done
done)"
if ! circle="$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null)" || [ -n "$circle" ]; then
  fail "the engine's files include each other in a circle:"
  printf '%s\n' "$circle" | sed 's/^tsort: /  /' >&2
fi

# 3. engine/platform.h names every platform header.
for header in engine/platform/*.h; do
  [ -e "$header" ] || continue
  grep -qE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$header\"" engine/platform.h ||
    fail "engine/platform.h does not include $header"
done

# 4. Process-wide state only where the document says it lives: the backquoted paths of
# the list items under its heading "## Process-wide state".
mapfile -t state_files < <(
  awk '/^## /{inside = ($0 == "## Process-wide state")} inside && /^- /' ARCHITECTURE.md |
    grep -oE '`[A-Za-z0-9_./-]+\.(h|cpp)`' | tr -d '`' | sort -u)
if [ "${#state_files[@]}" -eq 0 ]; then
  fail "ARCHITECTURE.md lists no file under \"## Process-wide state\""
fi
type='[A-Za-z_][A-Za-z0-9_:<>,*& ]*'
# A g_ name declared or defined at namespace scope (the tree does not indent namespaces).
global="^(extern |static |inline )*${type}[ *&]g_[A-Za-z0-9_]+[[:space:]]*(\\[[^]]*\\])?[[:space:]]*(\\{.*\\}|=.*)?;"
# A static that is no constant and no function, inside a function or a class.
local_static="^[[:space:]]+static[[:space:]]+${type}[ *&][A-Za-z_][A-Za-z0-9_]*[[:space:]]*(\\[[^]]*\\])?[[:space:]]*(=|\\{|;)"
constant='^[0-9]+:[[:space:]]*static[[:space:]]+(const|constexpr|inline|thread_local)\b'
for file in "${files[@]}"; do
  found="$( { grep -nE "$global" "$file" || true
              grep -nE "$local_static" "$file" | grep -vE "$constant" || true; } )"
  [ -n "$found" ] || continue
  [[ " ${state_files[*]} " == *" $file "* ]] && continue
  fail "$file keeps process-wide state, and ARCHITECTURE.md does not list it:"
  printf '%s\n' "$found" | sed 's/^/  /' >&2
done
for file in "${state_files[@]}"; do
  [ -e "$file" ] || fail "ARCHITECTURE.md lists $file as keeping process-wide state; there is no such file"
done

# 5. A run is handed its values: the window's state stays in the window.
window_state='\b(g_strImagePath|g_strPortName|g_bAbortRequested|g_bJobRunning|g_pLogView)\b'
for file in "${files[@]}"; do
  case "$file" in
    engine/* | settings/* | cli/* | bridge-sim/* | bridge-inproc/*) ;;
    *) continue ;;
  esac
  found="$(grep -nE "$window_state" "$file" || true)"
  [ -n "$found" ] || continue
  fail "$file names the window's state, which nothing below the window reads:"
  printf '%s\n' "$found" | sed 's/^/  /' >&2
done

if [ "$failed" -ne 0 ]; then
  echo "check-architecture: the lines above break ARCHITECTURE.md's rules" >&2
  exit 1
fi
echo "check-architecture: ${#files[@]} files keep to the layers, the engine has no include circle," \
  "process-wide state stands in the ${#state_files[@]} files named"
