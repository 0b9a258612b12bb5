#!/usr/bin/env bash
# The hardened unit still delivers. Where systemd is PID 1 (and we are root)
# the service runs under systemd-run with every hardening line of the unit
# "tarnwick -INSTALL" writes, and delivers a queued message whose
# attachments lie under /tmp and /home to a real SMTP server. Elsewhere
# "systemd-analyze verify" must accept the unit without a word.
# Usage: check_unit.sh BUILD_DIR SOURCE_DIR TARNWICK TARNWICK_QUEUE
set -euo pipefail
source_dir=$2
tarnwick=$3
queue_cmd=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-unit-XXXXXX")
home_dir=""
unit=""
server_pid=""
cleanup() {
  if [ -n "$unit" ]; then systemctl stop "$unit" >/dev/null 2>&1 || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$home_dir" ]; then rm -rf "$home_dir"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The unit as the installer writes it for a queue folder of our own.
mkdir -p "$work/units" "$work/queue/Failed"
cat >"$work/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]
"QuePath"="$work/queue"
"Threads"=dword:00000002
REG
TARNWICK_REGISTRY="$work/registry.reg" TARNWICK_UNIT_DIR="$work/units" TARNWICK_SYSTEMCTL=/bin/true \
  TARNWICK_PACKAGED_UNIT_DIR="$work/none" TARNWICK_EVENTLOG="$work/events" "$tarnwick" -INSTALL >/dev/null
unit_file="$work/units/Tarnwick.service"
grep -q '^ProtectSystem=strict$' "$unit_file"

# The hardening, rated as systemd rates it (no running systemd needed), for
# the packaged account: at most 3.5.
if command -v systemd-analyze >/dev/null && grep -q -- '--offline' <<<"$(systemd-analyze security --help 2>/dev/null)"; then
  sed 's/^TimeoutStopSec=/User=tarnwick\nGroup=tarnwick\nTimeoutStopSec=/' "$unit_file" >"$work/rated.service"
  rating=$(systemd-analyze security --offline=yes "$work/rated.service" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: $rating"
  [ -n "$rating" ] || { systemd-analyze security --offline=yes "$work/rated.service"; echo "FAIL: no rating"; exit 1; }
  awk -v r="$rating" 'BEGIN { exit !(r <= 3.5) }' || { echo "FAIL: the unit rates $rating, above 3.5"; exit 1; }
else
  echo "systemd-analyze security --offline is not available: the unit's rating was not checked"
fi

if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ] || [ "$(id -u)" -ne 0 ] || ! command -v systemd-run >/dev/null; then
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIPPED: systemd is not PID 1 here and systemd-analyze is not installed"
    exit 77
  fi
  echo "systemd is not PID 1 here (or we are not root): systemd-analyze verify instead of a delivery"
  out=$(systemd-analyze verify --man=no "$unit_file" 2>&1) || { echo "$out"; echo "FAIL: systemd-analyze verify"; exit 1; }
  if [ -n "$out" ]; then
    echo "$out"
    echo "FAIL: systemd-analyze verify had something to say about the unit"
    exit 1
  fi
  cat "$unit_file"
  echo "systemd-analyze verify accepts the unit"
  exit 0
fi

# A real SMTP server on loopback.
mkdir "$work/received"
/usr/bin/python3 "$source_dir/tests/support/smtp_store.py" "$work/received" >"$work/port" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || { cat "$work/server.err"; echo "FAIL: the SMTP server did not start"; exit 1; }

# Attachments under /tmp and /home, read by path when the message is sent.
home_dir=$(mktemp -d /home/tarnwick-unit-XXXXXX)
chmod 755 "$work" "$home_dir"
printf 'from tmp\n' >"$work/tmp-attachment.txt"
printf 'from home\n' >"$home_dir/home-attachment.txt"
printf 'Hardened delivery.\n' >"$work/body.txt"
chmod 644 "$work/tmp-attachment.txt" "$home_dir/home-attachment.txt" "$work/body.txt"
# Queued by another user than the service's (root), who may write the
# queue folder; Failed/ stays the service's own, or it would not be used.
chown nobody "$work/queue"
runuser -u nobody -- "$queue_cmd" --queue "$work/queue" --host "127.0.0.1:$port" --timeout 20 \
  --from sender@example.test --to rcpt@example.test --subject "Hardened unit" --body "$work/body.txt" \
  --attach "$work/tmp-attachment.txt" --attach "$home_dir/home-attachment.txt" >/dev/null
# Settled already: no need to wait out the settle time.
touch -d '2 minutes ago' "$work"/queue/*

# Every [Service] line of the unit but the program itself and its account:
# the service runs as root here.
props=()
while IFS= read -r line; do
  case "$line" in
    ExecStart=* | User=* | Group=* | '' | '['*) ;;
    *) props+=(-p "$line") ;;
  esac
done < <(sed -n '/^\[Service\]/,/^\[/p' "$unit_file")
echo "properties: ${props[*]}"
unit="tarnwick-unit-test-$$"
systemd-run --unit="$unit" "${props[@]}" -E TARNWICK_REGISTRY="$work/registry.reg" "$tarnwick"

delivered=0
for _ in $(seq 600); do
  if ls "$work"/received/*.eml >/dev/null 2>&1 && ! ls "$work"/queue/*.ini >/dev/null 2>&1; then
    delivered=1
    break
  fi
  sleep 0.1
done
systemctl stop "$unit" || true
unit=""
if [ "$delivered" -ne 1 ]; then
  journalctl -u "tarnwick-unit-test-$$" --no-pager | tail -20 || true
  cat "$work/queue/spoolrun.log" 2>/dev/null || true
  echo "FAIL: the hardened service did not deliver"
  exit 1
fi
message=$(cat "$work"/received/*.eml)
for name in tmp-attachment.txt home-attachment.txt; do
  grep -q "$name" <<<"$message" || { echo "FAIL: $name did not arrive"; exit 1; }
done
echo "the hardened service delivered the message with both attachments"
