#!/usr/bin/env bash
# The main job, end to end on this machine: builds tarnwick and
# tarnwick-queue, starts a real SMTP server (python3-aiosmtpd) on loopback,
# writes a settings file for a temporary queue folder, queues two messages
# (one with an attachment), runs "tarnwick -DEBUG" until both are delivered,
# shows what the server received and the activity log, and stops everything
# it started.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/deps.sh
build=${TARNWICK_BUILD_DIR:-build/release}
echo "=== building tarnwick and tarnwick-queue in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarnwick tarnwick-queue >/dev/null
tarnwick="$repo/$build/src/delivery/tarnwick"
queue_cmd="$repo/$build/src/mailer/tarnwick-queue"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo-XXXXXX")
server_pid=""
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/queue/Failed" "$work/received"

echo "=== starting the SMTP server (aiosmtpd) on loopback"
/usr/bin/python3 tests/support/smtp_store.py "$work/received" >"$work/server.port" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/server.port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err"; exit 1; }
  sleep 0.1
done
port=$(head -n 1 "$work/server.port")
[ -n "$port" ] || { echo "the SMTP server did not start"; cat "$work/server.err"; exit 1; }
echo "listening on 127.0.0.1:$port"

echo "=== settings file $work/registry.reg"
cat >"$work/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]
"QuePath"="$work/queue"
"Threads"=dword:00000004
"EventLogging"="Message Log"
"MaxMsgRetries"=dword:00000005
REG
cat "$work/registry.reg"
export TARNWICK_REGISTRY="$work/registry.reg"

# The service reads a queued pair with the rights of its producer, and a
# pair of the service's own user stands for no one: as root the producer
# runs as nobody, otherwise the pairs are made readable by everyone.
producer=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 0755 "$work"
  chown nobody "$work/queue"
  producer=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups)
fi

echo "=== queueing two messages"
printf 'Hello,\n\nthis message waited in the queue folder.\n' >"$work/body1.txt"
printf 'The monthly figures are attached.\n' >"$work/body2.txt"
printf 'month,sent\n2026-11,1204\n2026-12,1311\n' >"$work/figures.csv"
"${producer[@]}" "$queue_cmd" --queue "$work/queue" --host "127.0.0.1:$port" --timeout 20 \
  --from sender@example.test --from-name "Demo Sender" --to "Demo Reader|rcpt@example.test" \
  --subject "Queued message" --body "$work/body1.txt"
"${producer[@]}" "$queue_cmd" --queue "$work/queue" --host "127.0.0.1:$port" --timeout 20 \
  --from sender@example.test --to rcpt@example.test --cc "Copy Reader|copy@example.test" \
  --subject "Figures" --body "$work/body2.txt" --attach "$work/figures.csv"
[ "$(id -u)" -eq 0 ] || chmod o+r "$work"/queue/msg*
ls -l "$work/queue"

echo "=== running tarnwick -DEBUG (each pair settles 15 seconds before it is sent)"
"$tarnwick" -DEBUG >"$work/service.out" 2>&1 &
service_pid=$!
delivered=0
for _ in $(seq 600); do
  delivered=$(find "$work/received" -name '*.env' | wc -l)
  left=$(find "$work/queue" -maxdepth 1 -iname '*.ini' | wc -l)
  [ "$delivered" -ge 2 ] && [ "$left" -eq 0 ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
# SIGTERM stops the debug run like Ctrl+C.
kill -TERM "$service_pid" 2>/dev/null || true
wait "$service_pid" || true
service_pid=""
echo "--- tarnwick's output"
cat "$work/service.out"

echo "=== received by the SMTP server"
for env in "$work"/received/*.env; do
  [ -e "$env" ] || continue
  echo "--- envelope $(basename "$env"): $(tr '\n' ' ' <"$env")"
  cat "${env%.env}.eml"
  echo
done

echo "=== activity log $work/queue/spoolrun.log"
cat "$work/queue/spoolrun.log" 2>/dev/null || echo "(none)"
echo "=== queue folder afterwards"
ls -A "$work/queue"

if [ "$delivered" -ge 2 ]; then
  echo "Both messages were delivered."
else
  echo "Only $delivered of 2 messages were delivered."
  exit 1
fi
