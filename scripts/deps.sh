#!/usr/bin/env bash
# Installs with apt-get whatever the build, the tests and the demo need and
# the machine lacks. Safe to run again: it installs only what is missing.
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# netbase gives /etc/services, where the "smtp" port is looked up.
# libssl-dev is the TLS of the SMTP client; openssl makes the test certificates.
# libcurl4-openssl-dev is the HTTPS client of the OAuth2 token refresh.
for pkg in g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev python3 python3-aiosmtpd sharutils netbase libssl-dev openssl libcurl4-openssl-dev; do
  have_pkg "$pkg" || need+=("$pkg")
done
# Independent MIME readers the message tests check our output with; GNU
# time measures the peak memory of whole processes in the benchmarks.
for pkg in mpack ripmime time; do
  have_pkg "$pkg" || need+=("$pkg")
done
# The package tests: cpack's DEB needs dpkg-shlibdeps (dpkg-dev), the
# maintainer scripts are checked by shellcheck, the unit by systemd-analyze,
# the packages by lintian, the log rule by logrotate. libsystemd-dev: the
# journal. python3-prometheus-client parses the metrics file in the tests.
for pkg in dpkg-dev shellcheck systemd lintian logrotate libsystemd-dev python3-prometheus-client; do
  have_pkg "$pkg" || need+=("$pkg")
done
# mailutils (mail), git-email (git send-email) and libmailtools-perl, which
# git send-email needs, are real clients of the sendmail front end.
for pkg in mailutils git-email libmailtools-perl; do
  have_pkg "$pkg" || need+=("$pkg")
done
# stress-ng loads the processors beside the suite (scripts/loaded-test.sh).
have_pkg stress-ng || need+=(stress-ng)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
