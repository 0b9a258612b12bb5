#!/usr/bin/env bash
# A private Postfix smtpd from Debian's package (unpacked, never installed),
# on a loopback port, with its own configuration, queue and log in ROOT.
# Every message it accepts is delivered by a pipe transport into ROOT/mail,
# one file per message (QUEUEID.eml, renamed into place when complete).
#
#   postfix_smtpd.sh start ROOT PORT [-m name=value]... [-o name=value]... [-M line]...
#       -m adds a main.cf setting, -o an option of the smtpd service only,
#       -M a line of master.cf (a service of its own).
#       Prints the process id of the master once the port accepts.
#   postfix_smtpd.sh stop ROOT
#       Stops the master named by ROOT's pid file and waits for it to go.
#
# Needs root: the master binds its port and drops to the mail user.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?usage: postfix_smtpd.sh start ROOT PORT ... | stop ROOT}
root=${2:?ROOT missing}
start_wait_tenths=300   # 30 s for the master and smtpd to come up
stop_wait_tenths=100    # 10 s for the master to go after SIGTERM

master_pid() { head -n1 "$root/spool/pid/master.pid" 2>/dev/null | tr -d ' '; }

if [ "$cmd" = stop ]; then
  pid=$(master_pid || true)
  [ -n "$pid" ] || exit 0
  kill -TERM "$pid" 2>/dev/null || exit 0
  for _ in $(seq "$stop_wait_tenths"); do
    kill -0 "$pid" 2>/dev/null || exit 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  exit 0
fi

[ "$cmd" = start ] || { echo "unknown command $cmd" >&2; exit 2; }
port=${3:?PORT missing}
shift 3
main_extra=()
smtpd_extra=()
master_extra=()
while [ $# -gt 0 ]; do
  case $1 in
    -m) main_extra+=("$2"); shift 2 ;;
    -o) smtpd_extra+=("$2"); shift 2 ;;
    -M) master_extra+=("$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

# One unpacking at a time: tests of several programs may start together.
cache=${TMPDIR:-/tmp}/tarnwick-postfix
mkdir -p "$cache"
pkg=$(flock "$cache" bash "$here/../../bench/smtp_peers.sh" "$cache")
lib=$pkg/usr/lib/postfix

mkdir -p "$root/etc" "$root/spool" "$root/data" "$root/mail"
chown mail "$root/data"
chown nobody "$root/mail"
chmod 0755 "$root" "$root/etc"
# The start-up check creates the queue folders from these lists.
cp -r "$pkg/etc/postfix/postfix-files" "$pkg/etc/postfix/postfix-files.d" "$root/etc/"
cp "$pkg/usr/share/postfix/dynamicmaps.cf" "$root/etc/"

cat >"$root/save.sh" <<EOF
#!/bin/sh
# Stores one delivered message as ROOT/mail/QUEUEID.eml.
cat >"$root/mail/\$1.part" && mv "$root/mail/\$1.part" "$root/mail/\$1.eml"
EOF
chmod 0755 "$root/save.sh"

{
  cat <<EOF
compatibility_level = 3.6
config_directory = $root/etc
meta_directory = $root/etc
sample_directory = $root/etc
queue_directory = $root/spool
data_directory = $root/data
command_directory = $pkg/usr/sbin
daemon_directory = $lib/sbin
shlib_directory = $lib
sendmail_path = $root/no-sendmail
newaliases_path = $root/no-newaliases
mailq_path = $root/no-mailq
mail_owner = mail
setgid_group = daemon
default_privs = nobody
import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C LD_LIBRARY_PATH=$lib
maillog_file = $root/maillog
maillog_file_prefixes = $root
myhostname = pf.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
default_transport = capture
relay_transport = capture
local_transport = capture
alias_maps =
alias_database =
biff = no
smtpd_banner = \$myhostname ESMTP
# Keep delivered messages as they were sent (no added From, Date, Message-Id).
local_header_rewrite_clients =
EOF
  for line in "${main_extra[@]}"; do
    echo "${line%%=*} = ${line#*=}"
  done
} >"$root/etc/main.cf"

{
  printf '127.0.0.1:%s inet n - n - - smtpd\n' "$port"
  for opt in "${smtpd_extra[@]}"; do printf '  -o %s\n' "$opt"; done
  cat <<EOF
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
proxywrite unix - - n - 1 proxymap
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
tlsmgr    unix  - - n 1000? 1 tlsmgr
capture   unix  - n n - - pipe flags= user=nobody argv=$root/save.sh \${queue_id}
EOF
  for line in "${master_extra[@]}"; do echo "$line"; done
} >"$root/etc/master.cf"

export LD_LIBRARY_PATH=$lib
"$pkg/usr/sbin/postfix" -c "$root/etc" start >"$root/start.log" 2>&1 || {
  cat "$root/start.log" >&2
  exit 1
}
for _ in $(seq "$start_wait_tenths"); do
  if pid=$(master_pid) && [ -n "$pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "$pid"
    exit 0
  fi
  sleep 0.1
done
echo "postfix smtpd did not come up on 127.0.0.1:$port; log: $root/maillog" >&2
cat "$root/start.log" "$root/maillog" >&2 2>/dev/null || true
bash "$0" stop "$root"
exit 1
