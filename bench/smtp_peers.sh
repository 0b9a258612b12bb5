#!/usr/bin/env bash
# Unpacks postfix's smtp-sink and smtp-source from the Debian package without
# installing it (installing would set up a mail server we do not want), into
# a cache folder that later runs reuse. Prints the unpacked root, whose
# usr/sbin holds the programs and usr/lib/postfix their libraries.
set -euo pipefail

cache=${1:-${TMPDIR:-/tmp}/tarnwick-postfix}
root=$cache/root
if [ ! -x "$root/usr/sbin/smtp-sink" ] || [ ! -x "$root/usr/sbin/smtp-source" ]; then
  mkdir -p "$cache"
  cd "$cache"
  rm -f postfix_*.deb
  if ! apt-get download postfix >/dev/null 2>&1; then
    apt-get update -qq >/dev/null 2>&1 || true
    apt-get download postfix >/dev/null
  fi
  rm -rf "$root"
  dpkg-deb -x postfix_*.deb "$root"
fi
echo "$root"
