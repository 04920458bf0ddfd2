#!/usr/bin/env bash
# notices.sh OUT VERSION GPL_3 GCC_COPYRIGHT MINGW_COPYRIGHT CLI11_COPYRIGHT JSON_COPYRIGHT
#
# Writes NOTICES.txt (CR LF) for the Windows programs: what the static link puts into
# them besides tovraktool's own code, each part with its copyright lines and, in full,
# the licence texts it requires, each text once. The texts are those of the Debian
# packages the build takes the parts from (their copyright files, machine-readable
# except GCC's, and GPL_3 from /usr/share/common-licenses): a Windows machine has no
# /usr/share/common-licenses to point to, so the build fails when a licence that a part
# needs is only a pointer there, or when a file no longer holds what is taken from it.
set -euo pipefail
out="$1" version="$2" gpl3="$3" gcc="$4" mingw="$5" cli11="$6" json="$7"

die() { echo "notices.sh: $*" >&2; exit 1; }
for file in "$gpl3" "$gcc" "$mingw" "$cli11" "$json"; do
  [ -r "$file" ] || die "$file is missing"
done

# "Debian package NAME VERSION": the package a file of the build machine comes from.
package_of() {
  local name
  name="$(dpkg-query -S "$1" 2>/dev/null | sed -n '1s/[:,].*//p')"
  [ -n "$name" ] || die "no Debian package holds $1"
  echo "Debian package $name $(dpkg-query -W -f='${Version}' "$name")"
}

# dep5 FILE PATTERN...: of a machine-readable copyright file, the paragraphs whose
# Files field begins with one of PATTERNs (in that order): their files, copyright lines
# and licence names; then the text of each licence they name, once, from the paragraph
# itself or from the file's stand-alone License paragraph.
dep5() {
  local file="$1"
  shift
  local IFS='|'
  awk -v wanted="$*" '
    function body(text) {  # a field continuation as text: " ." is an empty line
      gsub(/\n[ \t]/, "\n", text)
      gsub(/\n\.(\n|$)/, "\n\n", text); gsub(/\n\.(\n|$)/, "\n\n", text)  # ". ." overlaps
      sub(/^\n/, "", text); sub(/\n+$/, "", text)
      return text
    }
    # The patterns of a Files field, six of them at most, in lines of 76 characters.
    function wrap(words, prefix, indent,    n, list, i, shown, line, text) {
      n = split(words, list, /[ \t\n]+/)
      line = prefix; text = ""; shown = 0
      for (i = 1; i <= n; i++) {
        if (list[i] == "") continue
        if (++shown > 6) { line = line " and " (n - i + 1) " more"; break }
        if (line != prefix && line != indent && length(line) + length(list[i]) > 76) {
          text = text line "\n"; line = indent
        }
        line = line (line == prefix || line == indent ? "" : ", ") list[i]
      }
      return text line
    }
    BEGIN { RS = ""; FS = "\n"; count = split(wanted, order, "|") }
    {
      delete field; name = ""; licence_name = ""; licence_text = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^[A-Za-z-]+:/) {
          name = substr($i, 1, index($i, ":") - 1)
          value = substr($i, index($i, ":") + 1); sub(/^[ \t]+/, "", value)
          field[name] = value
        } else if (name != "") {
          field[name] = field[name] "\n" $i
        }
      }
      if ("License" in field) {
        licence = field["License"]; nl = index(licence, "\n")
        licence_name = nl ? substr(licence, 1, nl - 1) : licence
        licence_text = nl ? body(substr(licence, nl)) : ""
      }
      if ("Files" in field) {
        first = field["Files"]; sub(/[ \t\n].*/, "", first)
        files[first] = field["Files"]; copyright[first] = field["Copyright"]
        uses[first] = licence_name
        if (licence_text != "") inline_text[licence_name] = licence_text
      } else if ("License" in field && !("Format" in field) && licence_text != "") {
        alone_text[licence_name] = licence_text
      }
    }
    END {
      named = 0
      for (i = 1; i <= count; i++) {
        p = order[i]
        if (!(p in files)) { print "no paragraph of Files: " p > "/dev/stderr"; exit 1 }
        print wrap(files[p], "Files: ", "       ")
        n = split(copyright[p], lines, "\n")
        for (j = 1; j <= n; j++) {
          line = lines[j]; sub(/^[ \t]+/, "", line)
          print (j == 1 ? "Copyright: " : "           ") line
        }
        print "Licence: " uses[p] "\n"
        if (!(uses[p] in seen)) { seen[uses[p]] = 1; licences[++named] = uses[p] }
      }
      for (i = 1; i <= named; i++) {
        l = licences[i]
        text = (l in inline_text) ? inline_text[l] : alone_text[l]
        if (text == "") { print "no text of the licence " l > "/dev/stderr"; exit 1 }
        if (text ~ /common-licenses/) { print "the licence " l " is only a pointer into /usr/share/common-licenses" > "/dev/stderr"; exit 1 }
        print "---- Licence: " l "\n\n" text "\n"
      }
    }' "$file" || die "$file does not hold what the notices take from it"
}

# between FILE FIRST LAST: the lines of FILE from the one that is FIRST to the one that
# ends with LAST, both included.
between() {
  local text
  text="$(awk -v first="$2" -v last="$3" '
    $0 == first { on = 1 }
    on { print }
    on && index($0, last) && substr($0, length($0) - length(last) + 1) == last { exit }' "$1")"
  [ -n "$text" ] && [[ "$text" == *"$3" ]] || die "$1 holds no '$2' ... '$3'"
  printf '%s\n' "$text"
}

heading() {
  printf '\n\n==============================================================================\n'
  printf '%s\n(%s)\n' "$1" "$2"
  printf '==============================================================================\n\n'
}

{
  cat <<EOF
Third-party notices for tovraktool $version on Windows

tovraktool.exe and tovraktool-cli.exe are statically linked: besides tovraktool's own
code, which is under the MIT License (LICENSE.txt), they contain parts of the software
below, each under its own licence. Each part is given with its copyright lines and the
full text of the licences it requires, as the Debian package the build took it from
states them.

  1. The GCC run-time libraries, libgcc and libstdc++: the GNU General Public License,
     version 3 or later (in full at the end), with the GCC Runtime Library Exception 3.1
  2. The MinGW-w64 run-time: the C run-time start-up code, the formatted output and
     the Windows import libraries
  3. winpthreads, the POSIX threads under std::thread (part of MinGW-w64)
  4. CLI11, the command line's argument parser
  5. nlohmann-json, the command line's JSON lines
  Appendix: the GNU General Public License, version 3
EOF

  heading "1. The GCC run-time libraries (libgcc, libstdc++)" "$(package_of "$gcc")"
  between "$gcc" "GCC is Copyright (C) 1986, 1987, 1988, 1989, 1990, 1991, 1992, 1993, 1994," \
    "Free Software Foundation, Inc."
  cat <<'EOF'

libgcc and libstdc++ are free software: you can redistribute them and/or modify them
under the terms of the GNU General Public License as published by the Free Software
Foundation, either version 3 of the License, or (at your option) any later version
(the text of version 3 is the appendix of this file), with version 3.1 of the GCC
Runtime Library Exception, which follows. The programs are such a combination of the
Runtime Library with Independent Modules as its section 1 describes.

EOF
  between "$gcc" "GCC RUNTIME LIBRARY EXCEPTION" "requirements of the license of GCC."

  heading "2. The MinGW-w64 run-time" "$(package_of "$mingw")"
  dep5 "$mingw" '*' 'mingw-w64-crt/crt/*' 'mingw-w64-crt/gdtoa/*' mingw-w64-crt/gdtoa/qnan.c \
    mingw-w64-crt/misc/basename.c

  heading "3. winpthreads" "$(package_of "$mingw")"
  dep5 "$mingw" 'mingw-w64-libraries/winpthreads/*' mingw-w64-libraries/winpthreads/include/pthread.h \
    mingw-w64-libraries/winpthreads/src/clock.c

  heading "4. CLI11" "$(package_of "$cli11")"
  dep5 "$cli11" '*'

  heading "5. nlohmann-json" "$(package_of "$json")"
  dep5 "$json" '*' include/nlohmann/detail/conversions/to_chars.hpp \
    include/nlohmann/detail/output/serializer.hpp

  heading "Appendix: the GNU General Public License, version 3" "$(package_of "$gpl3")"
  cat "$gpl3"
} | sed 's/$/\r/' >"$out.tmp"
mv -f "$out.tmp" "$out"
