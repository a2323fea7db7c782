#!/usr/bin/env bash
# The report path under load: 500 concurrent clients POST reports (wrk, one
# connection each, keep-alive) to the relay's report plug-in, which stores
# every report durably before its 200 and forwards them to an in-process
# stand-in parent. Prints reports per second accepted and forwarded, next to
# nginx answering the same POSTs (it discards the bodies: no disk, no
# forwarding, an upper bound) and to the machine's own limit for the same
# durability: durable-peer.c, a plain C loop per client doing what the relay
# must do for each report (write, fsync, rename, directory fsync) in the
# same folder tree; then the buffer's disk and memory footprint after
# 100,000 reports with the parent down.
#
#   bench/reports/run.sh [BUILD_DIR]     DURATION=10s CONNECTIONS=500 THREADS=4 REPORT_BYTES=512 DOWN_REPORTS=100000
#
# Installs nginx and wrk from Debian when they are missing; `make test` never
# runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
source "$ROOT_DIR/bench/pinned.sh"
bench_defaults DURATION=10s CONNECTIONS=500 THREADS=4 REPORT_BYTES=512 DOWN_REPORTS=100000

bench_need wrk nginx:nginx-light gcc
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake --build "$BUILD" --target bench_reports >/dev/null
BENCH="$BUILD/bench/bench_reports"

WORK=$(mktemp -d /tmp/vlt-bench-reports.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

# POSTs of REPORT_BYTES bytes, as from clients elsewhere (X-Forwarded-For).
cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = string.rep("r", $REPORT_BYTES)
wrk.headers["Content-Type"] = "text/plain"
wrk.headers["X-Forwarded-For"] = "10.0.0.1"
LUA

# "completed non2xx rps" of one wrk run.
run_wrk() {
  local url=$1 duration=$2 out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$duration" -s "$WORK/post.lua" "$url" 2>&1)
  awk '/requests in/ { done = $1 } /Non-2xx/ { bad = $NF } /Requests\/sec:/ { rps = $2 }
       END { printf "%d %d %s\n", done, bad + 0, rps }' <<<"$out"
}

start_bench() {  # root mode -> sets BENCH_PID BENCH_PORT BENCH_OUT
  BENCH_OUT="$1/bench.out"
  mkdir -p "$1"
  "$BENCH" "$1" "$2" >"$BENCH_OUT" 2>"$1/bench.err" &
  BENCH_PID=$!
  PIDS+=("$BENCH_PID")
  for _ in $(seq 100); do grep -q '^port ' "$BENCH_OUT" 2>/dev/null && break; sleep 0.1; done
  BENCH_PORT=$(awk '/^port /{print $2}' "$BENCH_OUT")
  [[ -n "$BENCH_PORT" ]] || { echo "bench_reports did not start" >&2; cat "$1/bench.err" >&2; exit 1; }
}
last_stat() { grep '^stat ' "$BENCH_OUT" | tail -1; }

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'wrk: %s threads, %s concurrent clients, %s-byte reports, %s\n\n' "$THREADS" "$CONNECTIONS" "$REPORT_BYTES" "$DURATION"

# 1. Accepted and forwarded, parent up.
start_bench "$WORK/up" up
t0=$(awk '{print $2}' <<<"$(last_stat)")
perf_begin "$BENCH_PID" "$WORK/relay.counts"
read -r done bad ours_rps < <(run_wrk "http://127.0.0.1:$BENCH_PORT/PostResults" "$DURATION")
perf_end
accepted=$(( done - bad ))
read -r cpu_us cs_op sys_op < <(perf_per_op "$WORK/relay.counts" "$accepted")
deadline=$(( SECONDS + 900 ))
while :; do
  read -r _ ms delivered documents <<<"$(last_stat)"
  (( delivered >= accepted || SECONDS > deadline )) && break
  sleep 0.5
done
forward_seconds=$(awk -v a="$ms" -v b="$t0" 'BEGIN { printf "%.1f", (a - b) / 1000 }')
forward_rps=$(awk -v d="$delivered" -v s="$forward_seconds" 'BEGIN { printf "%.0f", (s > 0 ? d / s : 0) }')
kill "$BENCH_PID"; wait "$BENCH_PID" 2>/dev/null || true

# 2. The durable peer: as many writers as clients, as long, as large, on the
# same file system as the relay's buffer.
gcc -O2 -pthread -o "$WORK/durable-peer" "$ROOT_DIR/bench/reports/durable-peer.c"
mkdir -p "$WORK/peer"
seconds=$(awk -v d="$DURATION" 'BEGIN { v = d + 0; if (d ~ /m$/) v *= 60; print v }')
peer_rps=$("$WORK/durable-peer" "$WORK/peer" "$CONNECTIONS" "$seconds" "$REPORT_BYTES" | awk '$1 == "per_second" { print $2 }')
rm -rf "$WORK/peer"

# 3. nginx answering the same POSTs (one worker).
NGINX_PORT=$(bench_free_port)
bench_nginx_conf 1 8192 <<CONF
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    location / { return 200; }
  }
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break; sleep 0.1; done
read -r n_done n_bad nginx_rps < <(run_wrk "http://127.0.0.1:$NGINX_PORT/PostResults" "$DURATION")

printf '%-34s | %12s %12s %6s\n' "" "ours" "nginx" "ratio"
printf '%s\n' "-----------------------------------+----------------------------------"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%-34s | %12.0f %12.0f %6.3f\n", "reports/s accepted (200)", a, b, (b > 0 ? a / b : 0) }'
printf '%-34s | %12s %12s %6s\n' "" "ours" "durable" "ratio"
awk -v a="$ours_rps" -v b="$peer_rps" 'BEGIN { printf "%-34s | %12.0f %12.0f %6.3f\n", "reports/s stored durably", a, b, (b > 0 ? a / b : 0) }'
printf '%-34s | %12s %12s\n' "reports/s forwarded to the parent" "$forward_rps" "-"
# Counted while the load ran: forwarding to the in-process parent included.
printf '%-34s | %s CPU us, %s switches, %s system calls\n' "ours per accepted report" "$cpu_us" "$cs_op" "$sys_op"
printf '(%s reports accepted, %s refused; %s delivered in %s documents within %s s of the load start)\n' \
  "$accepted" "$bad" "$delivered" "$documents" "$forward_seconds"

# 4. The parent is down: DOWN_REPORTS reports stay in the buffer.
start_bench "$WORK/down" down
# wrk runs for a time, not a count: a small client of the bench program
# posts exactly DOWN_REPORTS reports, also from CONNECTIONS connections.
read -r _ d_done _ d_ok < <("$BENCH" post "$BENCH_PORT" "$DOWN_REPORTS" "$CONNECTIONS" "$REPORT_BYTES")
d_bad=$(( d_done - d_ok ))
data="$WORK/down/storage/IngestorData/BufferDir"
# Wait until the forwarder packed every plain report into buffer archives.
for _ in $(seq 600); do
  [[ -z "$(find "$data" -maxdepth 1 -type f -print -quit)" ]] && break
  sleep 0.5
done
sleep 1
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$BENCH_PID/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$BENCH_PID/status")
disk=$(du -sk "$data/ForwardingBufferDir" | awk '{print $1}')
archives=$(find "$data/ForwardingBufferDir" -type f | wc -l)
raw_kib=$(( (d_done - d_bad) * REPORT_BYTES / 1024 ))
printf '\nParent down, %s reports accepted (%s refused), %s KiB of report bodies:\n' "$(( d_done - d_bad ))" "$d_bad" "$raw_kib"
printf '  buffer on disk: %s KiB in %s archives\n' "$disk" "$archives"
printf '  process memory: %s KiB resident now, %s KiB at the peak\n' "$rss" "$hwm"

# 5. A relay-status post judged against the bounds and merged with 249,991
# entries waiting for the parent: what the map's lock is held for.
read -r _ status_us _ refused_us _ room_us _ status_waiting _ < <("$BENCH" statuses 249991 20000)
printf 'relay-status post with %s entries waiting: %s CPU us under the lock\n' "$status_waiting" "$status_us"
printf 'relay-status post of the relay holding most, refused: %s CPU us; making room from it: %s CPU us\n' \
  "$refused_us" "$room_us"
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
