#!/usr/bin/env bash
# Installs Debian's nullmailer, the peer the drain benchmark compares with,
# without letting the package start its delivery daemon: the benchmark runs
# nullmailer-send itself, after the queue has been filled.
set -euo pipefail

if [ -x /usr/sbin/nullmailer-send ] && [ -x /usr/sbin/sendmail ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  # Tells invoke-rc.d not to start services during the install.
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  guard=/usr/sbin/policy-rc.d
fi
trap '[ -n "$guard" ] && $SUDO rm -f "$guard"' EXIT
echo "nullmailer shared/mailname string localhost" | $SUDO debconf-set-selections 2>/dev/null || true
echo "nullmailer nullmailer/relayhost string 127.0.0.1" | $SUDO debconf-set-selections 2>/dev/null || true
if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nullmailer >/dev/null; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nullmailer >/dev/null
fi
