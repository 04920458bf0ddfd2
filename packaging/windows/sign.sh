#!/usr/bin/env bash
# sign.sh FILE DESCRIPTION: signs the Windows program FILE in place (Authenticode,
# SHA-256, with osslsigncode), DESCRIPTION being the name the system shows for it.
# The certificate comes from the environment:
#
#   TOVRAK_SIGN_CERT       the certificate with its chain (PEM or DER), or a PKCS#12 file
#                          (.p12, .pfx) that holds the key too
#   TOVRAK_SIGN_KEY        its private key (PEM or DER); not with a PKCS#12 file
#   TOVRAK_SIGN_PASS       the password of the key or of the PKCS#12 file, if it has one
#   TOVRAK_SIGN_TIMESTAMP  an RFC 3161 time-stamping server, so that the signature
#                          outlives the certificate (optional)
#   TOVRAK_SIGN_URL        the page the signature names (optional)
#
# The password reaches osslsigncode through a file that only this user can read, in a
# folder of its own that is removed on every way out: never on a command line, where
# every user of the machine could read it.
set -euo pipefail
file="$1" description="$2"
: "${TOVRAK_SIGN_CERT:?sign.sh: TOVRAK_SIGN_CERT names no certificate}"

private="$(mktemp -d "${TMPDIR:-/tmp}/tovrak-sign.XXXXXX")"  # mode 0700
trap 'rm -rf "$private"' EXIT
args=(sign -h sha256 -n "$description")
case "$TOVRAK_SIGN_CERT" in
  *.p12|*.pfx|*.P12|*.PFX) args+=(-pkcs12 "$TOVRAK_SIGN_CERT") ;;
  *) args+=(-certs "$TOVRAK_SIGN_CERT" -key "${TOVRAK_SIGN_KEY:?sign.sh: TOVRAK_SIGN_KEY names no key for $TOVRAK_SIGN_CERT}") ;;
esac
if [ -n "${TOVRAK_SIGN_PASS:-}" ]; then
  (umask 077 && printf '%s' "$TOVRAK_SIGN_PASS" >"$private/pass")  # printf: a builtin, no process
  args+=(-readpass "$private/pass")
fi
if [ -n "${TOVRAK_SIGN_URL:-}" ]; then args+=(-i "$TOVRAK_SIGN_URL"); fi
if [ -n "${TOVRAK_SIGN_TIMESTAMP:-}" ]; then args+=(-ts "$TOVRAK_SIGN_TIMESTAMP"); fi

if ! osslsigncode "${args[@]}" -in "$file" -out "$private/signed" >"$private/log" 2>&1; then
  echo "sign.sh: osslsigncode could not sign $file:" >&2
  cat "$private/log" >&2
  if [ -z "${TOVRAK_SIGN_PASS:-}" ]; then
    echo "sign.sh: (a key with a password needs it in TOVRAK_SIGN_PASS)" >&2
  fi
  exit 1
fi
cat "$private/signed" >"$file"
