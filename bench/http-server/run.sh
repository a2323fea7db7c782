#!/usr/bin/env bash
# Compares the relay's HTTP server core with nginx (one worker) on the same
# files over loopback: wrk with 64 keep-alive connections on a 4 KiB file, a
# 1 MiB file and a path that does not exist, and the 1 MiB file on a new
# connection per request ("Connection: close": the accept, the admission
# and the close on every request); prints requests per second,
# throughput and 99th-percentile latency side by side with the ratio, then
# the CPU both servers use while 2,000 idle keep-alive connections are open.
#
#   bench/http-server/run.sh [BUILD_DIR]              DURATION=10s CONNECTIONS=64 THREADS=2
#   bench/http-server/run.sh BUILD_DIR --promtool     also checks /metrics with promtool
#   RELAY=1 bench/http-server/run.sh [BUILD_DIR]      the real VLTRelay (its own hooks on
#                                                     every request) instead of the bare core
#   PIN_CORE=N REPEAT=3 ...                           both servers on core N, wrk on the
#                                                     others, each row three times (medians)
#
# Each server's CPU time, context switches and system calls per request are
# counted with perf while wrk runs: figures that hold when the machine is busy.
#
# Installs nginx and wrk (and prometheus for --promtool) from Debian when they
# are missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
PROMTOOL=0
[[ "${2:-}" == "--promtool" ]] && PROMTOOL=1
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-2000}

source "$ROOT_DIR/bench/lib.sh"
source "$ROOT_DIR/bench/pinned.sh"
bench_need wrk nginx:nginx-light
(( PROMTOOL )) && bench_need promtool:prometheus
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

RELAY=${RELAY:-0}
source "$ROOT_DIR/bench/http-server/servers.sh"
serving_build "$BUILD"

bench_workdir http SERVER_PID NGINX_PID

mkdir -p "$WORK/www"
head -c 4096 /dev/urandom >"$WORK/www/4k.bin"
head -c 1048576 /dev/urandom >"$WORK/www/1m.bin"
# nginx's worker runs as an unprivileged user: it must be able to read the files.
chmod 755 "$WORK" "$WORK/www"
chmod 644 "$WORK/www/"*

serving_start "$BUILD" 100 $(pin_server)
# nginx serves the very same directory: a path of the same depth costs both
# servers the same lookups in the kernel.
NGINX_ROOT=$SERVED_ROOT
NGINX_PORT=$(bench_free_port)
# The worker runs as the bench's own user, so it reads whatever our server
# reads (the demo deployment's directories are private); nginx ignores the
# line when not started as root.
bench_nginx_conf 1 4096 "user $(id -un) $(id -gn);" <<CONF
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $NGINX_ROOT;
  }
CONF
$(pin_server) "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/4k.bin" && break; sleep 0.1; done
NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1)

# wrk's figures and the server's perf counts per request, as
# "rps bytes_per_second p99_ms cpu_us context_switches syscalls"; with a
# third argument "new", each request on a connection of its own.
run_wrk() {
  local url=$1 pid=$2 out
  local -a close=()
  [[ "${3:-}" == new ]] && close=(-H "Connection: close")
  perf_begin "$pid" "$WORK/perf.out"
  out=$($(pin_client) wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "${close[@]}" "$url")
  perf_end
  local requests
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  awk -v per="$(perf_per_op "$WORK/perf.out" "${requests:-0}")" '
    function bytes(v) { n = v + 0; u = v; gsub(/[0-9.]/, "", u);
      if (u == "KB") n *= 1024; else if (u == "MB") n *= 1048576; else if (u == "GB") n *= 1073741824; return n }
    function ms(v) { n = v + 0; u = v; gsub(/[0-9.]/, "", u);
      if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000; return n }
    /Requests\/sec:/ { rps = $2 }
    /Transfer\/sec:/ { tput = bytes($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%s %s %s %s\n", rps, tput, p99, per }' <<<"$out"
}

# The medians of REPEAT runs of one URL on both servers, ours and nginx
# alternating, as "ours... nginx..." (six figures each, as run_wrk's).
run_row() {
  local path=$1 mode=${2:-} i k
  local -a ours=() theirs=() line
  for ((i = 0; i < REPEAT; i++)); do
    read -ra line < <(run_wrk "http://127.0.0.1:$OUR_PORT$path" "$SERVER_PID" "$mode")
    ours+=("${line[*]}")
    read -ra line < <(run_wrk "http://127.0.0.1:$NGINX_PORT$path" "${NGINX_WORKER:-$NGINX_PID}" "$mode")
    theirs+=("${line[*]}")
  done
  local -a result=()
  for k in 1 2 3 4 5 6; do
    result+=("$(median $(printf '%s\n' "${ours[@]}" | cut -d' ' -f"$k"))")
  done
  for k in 1 2 3 4 5 6; do
    result+=("$(median $(printf '%s\n' "${theirs[@]}" | cut -d' ' -f"$k"))")
  done
  echo "${result[*]}"
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'wrk: %s threads, %s keep-alive connections, %s per run, %s run(s) per row (medians)\n' \
  "$THREADS" "$CONNECTIONS" "$DURATION" "$REPEAT"
[[ -n "$PIN_CORE" ]] && printf 'Both servers on core %s, wrk on the other cores\n' "$PIN_CORE"
# Neither server writes an access log: nginx has "access_log off", the bench
# server clears the log directory and the demo deployment names none.
printf 'Access logs: off in both; both serve %s\n\n' "$NGINX_ROOT"
printf '%-13s | %12s %12s %6s | %11s %11s %6s | %9s %9s %6s | %17s %11s %15s\n' \
  case "rps ours" "rps nginx" ratio "MiB/s ours" "MiB/s nginx" ratio "p99 ours" "p99 nginx" ratio \
  "CPU us/req o n" "cs/req o n" "syscalls/req o n"
printf '%s\n' "--------------+----------------------------------+---------------------------------+---------------------------+--------------------------------------------"
for row in "4KiB file:/4k.bin" "1MiB file:/1m.bin" "1MiB new conn:/1m.bin:new" "404:/missing"; do
  IFS=: read -r name path mode <<<"$row"
  read -r o_rps o_tput o_p99 o_cpu o_cs o_sys n_rps n_tput n_p99 n_cpu n_cs n_sys < <(run_row "$path" "$mode")
  awk -v n="$name" -v a="$o_rps" -v b="$n_rps" -v c="$o_tput" -v d="$n_tput" -v e="$o_p99" -v f="$n_p99" \
    -v oc="$o_cpu" -v nc="$n_cpu" -v os="$o_cs" -v ns="$n_cs" -v oy="$o_sys" -v ny="$n_sys" 'BEGIN {
    printf "%-13s | %12.0f %12.0f %6.2f | %11.1f %11.1f %6.2f | %7.2fms %7.2fms %6.2f | %8s %8s %5s %5s %7s %7s\n",
      n, a, b, (b > 0 ? a / b : 0), c / 1048576, d / 1048576, (d > 0 ? c / d : 0), e, f, (e > 0 ? f / e : 0),
      oc, nc, os, ns, oy, ny }'
done
echo "(ratios: ours / nginx for rates, nginx / ours for latency; above 1 means ours is ahead)"

# CPU while idle connections are held open: jiffies of each server process
# over five seconds with IDLE_CONNECTIONS keep-alive connections that each
# made one request.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
idle_cpu() {
  local port=$1 pid=$2
  python3 - "$port" "$IDLE_CONNECTIONS" "$pid" <<'PY'
import os, socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
import resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 100)), hard))
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /4k.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    conns.append(s)
for s in conns:
    got = b""
    while b"\r\n\r\n" not in got or len(got) < 4096:
        piece = s.recv(65536)
        if not piece:
            # Closed unanswered, e.g. by a limit of connections per client.
            print("n/a (a connection was closed)")
            sys.exit(0)
        got += piece
def ticks():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])
time.sleep(1)
before = ticks()
time.sleep(5)
print(ticks() - before)
for s in conns:
    s.close()
PY
}
ours_idle=$(idle_cpu "$OUR_PORT" "$SERVER_PID")
nginx_idle=$(idle_cpu "$NGINX_PORT" "${NGINX_WORKER:-$NGINX_PID}")
hz=$(getconf CLK_TCK)
printf '\nIdle: %s keep-alive connections open for 5 s: ours %s ticks, nginx %s ticks (%s ticks = 1 s of CPU)\n' \
  "$IDLE_CONNECTIONS" "$ours_idle" "$nginx_idle" "$hz"

if (( PROMTOOL )); then
  curl -s "http://127.0.0.1:$OUR_PORT/metrics" >"$WORK/metrics.txt"
  if promtool check metrics <"$WORK/metrics.txt"; then echo "promtool check metrics: accepted"; fi
fi
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
