#!/usr/bin/env bash
# Builds the Debian package from the build tree with cpack and checks it:
# metadata and dependencies (dpkg-deb --info), the files it installs
# (dpkg-deb --contents), its maintainer scripts (shellcheck), the conffile,
# and that the packaged unit is the one "tarnwick -INSTALL" writes.
# Usage: check_package.sh BUILD_DIR TARNWICK_PROGRAM HAVE_SENDMAIL(yes|no)
set -euo pipefail
build=$1
tarnwick=$2
have_sendmail=$3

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

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tarnwick ] || fail "Package: $(field Package)"
[ -n "$(field Version)" ] || fail "no Version"
depends=$(field Depends)
# From dpkg-shlibdeps: the C and C++ run-time libraries with versions.
for lib in libc6 libstdc++6; do
  [[ ", $depends" == *", $lib (>= "[0-9]* ]] || fail "Depends lacks $lib with a version: $depends"
done
for part in conffiles postinst prerm postrm; do
  echo "$info" | grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +(\* +)?$part( |$)" || fail "control member $part missing"
done

contents=$(dpkg-deb --contents "$deb")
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
# Nothing enables the unit: no link into a .wants folder.
echo "$contents" | grep -q '\.wants/' && fail "the package enables the unit"

dpkg-deb --control "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/tarnwick/registry.reg ] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script is not executable"
  shellcheck --shell=sh --severity=style "$work/control/$script" || fail "shellcheck $script"
done
grep -q 'systemctl enable' "$work/control/postinst" && fail "postinst enables the unit"

dpkg-deb --extract "$deb" "$work/root"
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

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checked"
