#!/usr/bin/env bash
# The packages' maintainer scripts, run by dpkg itself: install, upgrade,
# remove and purge in a private mount namespace, on a copy-on-write overlay
# of the machine's own root, so that nothing of the machine changes. A
# recording systemctl stands in for systemd there (with /run/systemd/system
# present, as where systemd runs) and says whether the service is running.
# A pair left in Failed/ must survive the purge, with a notice; the unit's
# enable links must go; the logrotate rule must rotate spoolrun.log into a
# new file with the service's owner and mode.
# Usage: check_maintainer_scripts.sh BUILD_DIR
set -euo pipefail
build=$1

if [ "${1:-}" != --inside ]; then
  for tool in cpack dpkg-deb unshare chroot logrotate; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIPPED: $tool is not installed (scripts/deps.sh installs it)"
      exit 77
    fi
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: needs root for a private mount namespace"
    exit 77
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-scripts-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
  mkdir "$work/debs"
  cp "$work"/out/*.deb "$work/debs/"
  # The same packages as a newer version, for the upgrade.
  for deb in "$work"/debs/*_1*.deb; do
    dpkg-deb -R "$deb" "$work/repack"
    sed -i 's/^Version: \(.*\)$/Version: \1+up1/; s/(= \([^)]*\))/(= \1+up1)/' "$work/repack/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/repack" "$work/debs/up-$(basename "$deb")" >/dev/null
    rm -rf "$work/repack"
  done
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIPPED: no private mount namespace here (unshare --mount failed)"
    exit 77
  fi
  unshare --mount --propagation private bash "$0" --inside "$work"
  exit $?
fi

# In the namespace: the overlay, then every step in a chroot into it.
work=$2
mount -t tmpfs tmpfs "$work/out"
mkdir "$work/out/upper" "$work/out/work" "$work/out/root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/out/upper,workdir=$work/out/work" "$work/out/root" 2>/dev/null; then
  echo "SKIPPED: no overlay file system here"
  exit 77
fi
root=$work/out/root
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mkdir -p "$root/root/debs" "$root/run/systemd/system"
cp "$work"/debs/*.deb "$root/root/debs/"
# The recording systemctl; "active" while /root/active exists.
for systemctl in "$root/usr/bin/systemctl" "$root/bin/systemctl"; do
  [ -e "$systemctl" ] || [ "$systemctl" = "$root/usr/bin/systemctl" ] || continue
  rm -f "$systemctl"
  cat >"$systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>/root/systemctl.log
for a in "$@"; do
  case "$a" in
    is-active) [ -e /root/active ] && exit 0; exit 3 ;;
    is-enabled) echo disabled; exit 1 ;;
  esac
done
exit 0
FAKE
  chmod 755 "$systemctl"
done

cat >"$root/root/steps.sh" <<'STEPS'
set -u
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
calls() { cat /root/systemctl.log 2>/dev/null; : >/root/systemctl.log; }
cd /root/debs
main=$(ls tarnwick_*.deb | grep -v up-)
mta=$(ls tarnwick-mta_*.deb | grep -v up-)
# Another mail server would conflict with tarnwick-mta: out of the way (in the overlay only).
for other in $(dpkg-query -W -f '${Package} ${Status} ${Provides}\n' | awk '/install ok installed.*mail-transport-agent/ {print $1}'); do
  dpkg --purge --force-depends "$other" >/dev/null 2>&1 || fail "could not remove $other"
done
getent passwd tarnwick >/dev/null && { userdel tarnwick; groupdel tarnwick 2>/dev/null || true; }
# A machine where services may be started: no policy-rc.d refusing them.
rm -f /usr/sbin/policy-rc.d

echo "--- install, the group file locked by another program for its first two seconds"
# shadow's lock file names its holder's process id (no line break); while
# that process lives, groupadd refuses at once. The set-up tries again.
sleep 60 &
holder=$!
printf %s "$holder" >/etc/group.lock
(sleep 2; rm -f /etc/group.lock; kill "$holder" 2>/dev/null) &
release=$!
dpkg -i "$main" "$mta" >/root/dpkg.log 2>&1 || { cat /root/dpkg.log; fail "dpkg -i"; }
wait "$release" 2>/dev/null || true
grep -q 'lock /etc/group.lock already used' /root/dpkg.log || fail "the group file was not found locked: $(cat /root/dpkg.log)"
getent passwd tarnwick >/dev/null || fail "no user tarnwick"
# Its mode is the queue layout's (tarnwick-queue --prepare-queue).
[ "$(stat -c '%U:%G' /var/spool/tarnwick)" = "tarnwick:tarnwick-producers" ] ||
  fail "queue folder: $(stat -c '%U:%G %a' /var/spool/tarnwick)"
[ "$(stat -c '%U:%G %a' /usr/bin/tarnwick-sendmail)" = "root:tarnwick-producers 2755" ] ||
  fail "tarnwick-sendmail: $(stat -c '%U:%G %a' /usr/bin/tarnwick-sendmail)"
[ "$(readlink -f /usr/sbin/sendmail)" = /usr/bin/tarnwick-sendmail ] || fail "/usr/sbin/sendmail: $(readlink -f /usr/sbin/sendmail)"
/usr/bin/newaliases >/dev/null || fail "newaliases"
grep -q mail-transport-agent <<<"$(dpkg-query -W -f '${Provides}' tarnwick-mta)" || fail "tarnwick-mta provides no mail-transport-agent"
log=$(calls)
grep -q 'daemon-reload' <<<"$log" || fail "install: no daemon-reload"
echo "$log" | grep -Eq 'start|restart' && fail "install started the service: $log"

echo "--- logrotate"
runuser -u tarnwick -- sh -c 'umask 027; echo line >/var/spool/tarnwick/spoolrun.log'
logrotate -f -s /root/logrotate.state /etc/logrotate.d/tarnwick || fail "logrotate"
[ -f /var/spool/tarnwick/spoolrun.log.1 ] || fail "spoolrun.log was not rotated"
[ "$(stat -c '%U:%G %a' /var/spool/tarnwick/spoolrun.log)" = "tarnwick:tarnwick-producers 640" ] ||
  fail "new spoolrun.log: $(stat -c '%U:%G %a' /var/spool/tarnwick/spoolrun.log 2>&1)"

echo "--- upgrade with the service running"
touch /root/active
dpkg -i up-"$main" up-"$mta" >/root/dpkg.log 2>&1 || { cat /root/dpkg.log; fail "dpkg -i (upgrade)"; }
log=$(calls)
grep -q 'try-restart Tarnwick.service' <<<"$log" || fail "the upgrade did not restart the running service: $log"
grep -q '^stop' <<<"$log" && fail "the upgrade stopped the service: $log"

echo "--- remove"
printf '[Message]\r\nFromAddr=a@example.org\r\n' >/var/spool/tarnwick/Failed/msgA1B2.ini
printf 'Subject: kept\r\n\r\nbody\r\n' >/var/spool/tarnwick/Failed/msgA1B2.tmp
before=$(cat /var/spool/tarnwick/Failed/msgA1B2.ini /var/spool/tarnwick/Failed/msgA1B2.tmp | md5sum)
# Enabled as deb-systemd-helper does it, and by hand as "systemctl enable" does.
DPKG_MAINTSCRIPT_PACKAGE=tarnwick DPKG_MAINTSCRIPT_NAME=postinst deb-systemd-helper enable Tarnwick.service ||
  fail "deb-systemd-helper enable"
mkdir -p /etc/systemd/system/graphical.target.wants
ln -sf /lib/systemd/system/Tarnwick.service /etc/systemd/system/graphical.target.wants/Tarnwick.service
ls /etc/systemd/system/*.wants/Tarnwick.service >/dev/null 2>&1 || fail "no enable link to begin with"
dpkg -r tarnwick-mta tarnwick >/root/dpkg.log 2>&1 || { cat /root/dpkg.log; fail "dpkg -r"; }
log=$(calls)
grep -q '^stop Tarnwick.service' <<<"$log" || fail "removal did not stop the service: $log"
[ -e /usr/sbin/tarnwick ] && fail "the program is still there"
[ -e /usr/sbin/sendmail ] && fail "/usr/sbin/sendmail is still there"
[ -f /etc/tarnwick/registry.reg ] || fail "remove took the conffile"

echo "--- purge with a pair in Failed/"
dpkg --purge tarnwick >/root/dpkg.log 2>&1 || { cat /root/dpkg.log; fail "dpkg --purge"; }
cat /root/dpkg.log
grep -q 'tarnwick: /var/spool/tarnwick is kept: it still holds 0 queued and 1 failed message' /root/dpkg.log ||
  fail "purge gave no notice of the kept messages"
after=$(cat /var/spool/tarnwick/Failed/msgA1B2.ini /var/spool/tarnwick/Failed/msgA1B2.tmp 2>/dev/null | md5sum)
[ "$before" = "$after" ] || fail "the failed pair did not survive the purge"
ls /etc/systemd/system/*.wants/Tarnwick.service >/dev/null 2>&1 && fail "enable links left: $(ls -l /etc/systemd/system/*.wants/Tarnwick.service)"
[ -e /etc/tarnwick/registry.reg ] && fail "purge left the conffile"
[ -e /etc/tarnwick/relay-password ] && fail "purge left the password file"

echo "--- install again, purge with an empty queue"
rm -rf /var/spool/tarnwick
dpkg -i "$main" >/root/dpkg.log 2>&1 || { cat /root/dpkg.log; fail "dpkg -i (again)"; }
dpkg --purge tarnwick >/root/dpkg.log 2>&1 || { cat /root/dpkg.log; fail "dpkg --purge (again)"; }
[ -e /var/spool/tarnwick ] && fail "purge left an empty queue folder"
exit "$failures"
STEPS
status=0
chroot "$root" /bin/bash /root/steps.sh || status=$?
if [ "$status" -ne 0 ]; then
  echo "$status check(s) failed"
  exit 1
fi
echo "maintainer scripts checked"
