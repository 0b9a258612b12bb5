#!/usr/bin/env bash
# Builds the Debian packages from the build tree with cpack and checks them:
# metadata and dependencies (dpkg-deb --info), the files they install
# (dpkg-deb --contents, printed), stripped programs with build IDs, the
# maintainer scripts (shellcheck), the conffiles, lintian (no error, no
# hardening tag; skipped with a message where lintian is not installed),
# and that the packaged unit is the one "tarnwick -INSTALL" writes.
# Usage: check_package.sh BUILD_DIR TARNWICK_PROGRAM HAVE_SENDMAIL(yes|no) HARDENED(yes|no)
set -euo pipefail
build=$1
tarnwick=$2
have_sendmail=$3
hardened=${4:-yes}

for tool in cpack dpkg-deb dpkg-shlibdeps shellcheck; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$work"/out/tarnwick_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no tarnwick_*.deb"; exit 1; }
echo "built $(basename "$deb")"
mta=""
if [ "$have_sendmail" = yes ]; then
  mtas=("$work"/out/tarnwick-mta_*.deb)
  mta=${mtas[0]}
  [ -f "$mta" ] || { cat "$work/cpack.log"; echo "FAIL: no tarnwick-mta_*.deb"; exit 1; }
  echo "built $(basename "$mta")"
fi

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tarnwick ] || fail "Package: $(field Package)"
[ -n "$(field Version)" ] || fail "no Version"
depends=$(field Depends)
# From dpkg-shlibdeps: the C and C++ run-time libraries with versions.
for lib in libc6 libstdc++6; do
  [[ ", $depends" == *", $lib (>= "[0-9]* ]] || fail "Depends lacks $lib with a version: $depends"
done
maintainer=$(field Maintainer)
[[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\.[a-z]+\>$ ]] || fail "Maintainer is not 'Name <address>': $maintainer"
[[ "$maintainer" == *root@* || "$maintainer" == *@localhost* ]] && fail "Maintainer is root or localhost: $maintainer"
for part in conffiles postinst prerm postrm; do
  echo "$info" | grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +(\* +)?$part( |$)" || fail "control member $part missing"
done

contents=$(dpkg-deb --contents "$deb")
echo "--- dpkg-deb --contents $(basename "$deb")"
echo "$contents"
has() { echo "$contents" | grep -Eq "$1" || fail "contents lack $2"; }
has '^-rwxr-xr-x root/root .* \./usr/sbin/tarnwick$' "/usr/sbin/tarnwick (0755)"
programs=(tarnwick-queue tarnwick-decode)
[ "$have_sendmail" = yes ] && programs+=(tarnwick-sendmail)
for p in "${programs[@]}"; do
  has "^-rwxr-xr-x root/root .* \./usr/bin/$p\$" "/usr/bin/$p (0755)"
done
for page in man8/tarnwick.8 man1/tarnwick-queue.1 man1/tarnwick-decode.1; do
  has "\./usr/share/man/$page\.gz$" "the man page $page"
done
[ "$have_sendmail" = yes ] && has '\./usr/share/man/man8/tarnwick-sendmail\.8\.gz$' "the man page of tarnwick-sendmail"
has '^-rw-r--r-- root/root .* \./lib/systemd/system/Tarnwick\.service$' "the unit in /lib/systemd/system"
has '^-rw-r--r-- root/root .* \./etc/tarnwick/registry\.reg$' "/etc/tarnwick/registry.reg (0644)"
has '\./usr/share/doc/tarnwick/registry\.reg\.example$' "the example settings under share/doc"
has '^-rw-r--r-- root/root .* \./usr/share/doc/tarnwick/copyright$' "the copyright file"
has '^-rw-r--r-- root/root .* \./usr/share/doc/tarnwick/changelog\.gz$' "the changelog"
has '^-rw-r--r-- root/root .* \./etc/logrotate\.d/tarnwick$' "the logrotate rule"
# Nothing enables the unit: no link into a .wants folder.
grep -q '\.wants/' <<<"$contents" && fail "the package enables the unit"

dpkg-deb --control "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "$(printf '/etc/logrotate.d/tarnwick\n/etc/tarnwick/registry.reg')" ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script is not executable"
  shellcheck --shell=sh --severity=style "$work/control/$script" || fail "shellcheck $script"
done
grep -v '^ *#' "$work/control/postinst" | grep -Eq 'systemctl +enable|deb-systemd-helper +enable' &&
  fail "postinst enables the unit"
# The unit is acted on through deb-systemd-invoke; systemctl only reloads.
if grep -v '^ *#' "$work/control/"{postinst,prerm,postrm} | grep -E 'systemctl ' | grep -vq 'daemon-reload'; then
  fail "a maintainer script calls systemctl for more than daemon-reload"
fi

dpkg-deb --extract "$deb" "$work/root"
# Stripped programs that keep their build IDs, linked with -z now and
# fortified.
for p in usr/sbin/tarnwick usr/bin/tarnwick-queue usr/bin/tarnwick-decode; do
  [ -f "$work/root/$p" ] || continue
  # Whole outputs first: grep -q closing the pipe early would fail it.
  sections=$(readelf -S "$work/root/$p")
  notes=$(readelf -n "$work/root/$p")
  dynamic=$(readelf -d "$work/root/$p")
  symbols=$(readelf --dyn-syms -W "$work/root/$p")
  grep -q ' \.symtab ' <<<"$sections" && fail "$p is not stripped"
  grep -q 'Build ID' <<<"$notes" || fail "$p has no build ID"
  if [ "$hardened" = yes ]; then
    grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$p is not linked with -z now"
    grep -q '__[a-z_]*_chk' <<<"$symbols" || fail "$p calls no fortified function"
  fi
done
grep -qx '"QuePath"="/var/spool/tarnwick"' "$work/root/etc/tarnwick/registry.reg" || fail "the conffile sets no QuePath"
grep -qx '"ServiceUser"="tarnwick"' "$work/root/etc/tarnwick/registry.reg" || fail "the conffile sets no ServiceUser"
for secret in Password PassWord; do
  grep -q "^\"$secret\"=" "$work/root/etc/tarnwick/registry.reg" && fail "the conffile holds a password"
done

# The packaged unit is what the installer writes for the same settings.
mkdir "$work/units"
TARNWICK_REGISTRY="$work/root/etc/tarnwick/registry.reg" TARNWICK_UNIT_DIR="$work/units" \
  TARNWICK_SYSTEMCTL=/bin/true TARNWICK_PACKAGED_UNIT_DIR="$work/none" TARNWICK_EVENTLOG="$work/events" \
  "$tarnwick" -INSTALL >"$work/install.out" 2>&1 || { cat "$work/install.out"; fail "tarnwick -INSTALL"; }
if ! getent passwd tarnwick >/dev/null; then
  sed "s|^ExecStart=\"$tarnwick\"$|ExecStart=\"/usr/sbin/tarnwick\"|" "$work/units/Tarnwick.service" >"$work/written.service"
  diff -u "$work/written.service" "$work/root/lib/systemd/system/Tarnwick.service" ||
    fail "the packaged unit differs from the one tarnwick -INSTALL writes"
fi

if [ -n "$mta" ]; then
  mfield() { dpkg-deb --field "$mta" "$1"; }
  [ "$(mfield Package)" = tarnwick-mta ] || fail "mta Package: $(mfield Package)"
  [ "$(mfield Depends)" = "tarnwick (= $(field Version))" ] || fail "mta Depends: $(mfield Depends)"
  for f in Provides Conflicts Replaces; do
    [ "$(mfield "$f")" = mail-transport-agent ] || fail "mta $f: $(mfield "$f")"
  done
  mcontents=$(dpkg-deb --contents "$mta")
  echo "--- dpkg-deb --contents $(basename "$mta")"
  echo "$mcontents"
  # Here-strings, not echo | grep -q: with pipefail, grep leaving at its
  # first match can fail the echo it cut off (SIGPIPE).
  for link in './usr/sbin/sendmail -> ../bin/tarnwick-sendmail' './usr/bin/mailq -> tarnwick-sendmail' \
              './usr/bin/newaliases -> tarnwick-sendmail'; do
    grep -qF -- "$link" <<<"$mcontents" || fail "tarnwick-mta lacks $link"
  done
  grep -q '\./usr/share/doc/tarnwick-mta/copyright$' <<<"$mcontents" || fail "tarnwick-mta lacks its copyright file"
fi

if command -v lintian >/dev/null; then
  # As root lintian says so on standard error; that is no finding.
  lintian --display-info --tag-display-limit 0 "$deb" $mta >"$work/lintian.out" 2>"$work/lintian.err" || true
  cat "$work/lintian.out"
  grep -q '^E: ' "$work/lintian.out" && fail "lintian reports errors"
  [ "$hardened" = yes ] && grep -q 'hardening-' "$work/lintian.out" && fail "lintian reports missing hardening"
  grep -Ev 'running with root privileges|^$' "$work/lintian.err" && fail "lintian could not check the packages"
else
  echo "SKIPPED: lintian is not installed (scripts/deps.sh installs it): the packages were not linted"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checked"
