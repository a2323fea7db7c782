#!/usr/bin/env bash
# Throttled responses at scale: CONNECTIONS (default 500) concurrent
# downloads over loopback, all in one throttle group that asks for RATE bytes
# per second in total (x-vlt-download-bytespersecond with
# x-vlt-download-throttlegroup), served by the relay's HTTP server core and
# by nginx (one worker) with limit_rate set to the same per-connection share.
# Over a WINDOW after a warm-up it prints, for both: the aggregate rate and
# its error against the configured rate, the fairness across connections
# (slowest and fastest connection against the share, and the coefficient of
# variation), the server's CPU time, its write system calls and CPU per
# write, and its voluntary context switches per second (a server that
# busy-polls while throttled shows CPU without writes).
#
#   bench/throttle/run.sh [BUILD_DIR]        CONNECTIONS=500 RATE=10485760 WINDOW=20 WARMUP=5
#
# Installs nginx from Debian when missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults CONNECTIONS=500 RATE=10485760 WINDOW=20 WARMUP=5
SHARE=$((RATE / CONNECTIONS))

bench_need nginx:nginx-light
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
cmake --build "$BUILD" --target bench_http_server >/dev/null
SERVE="$BUILD/bench/bench_http_server"

bench_workdir throttle SERVER_PID NGINX_PID
ulimit -n 65536 2>/dev/null || true

mkdir -p "$WORK/www"
# Large enough that no download ends within the run.
head -c $(( (SHARE * (WINDOW + WARMUP) * 2) + 1048576 )) /dev/urandom >"$WORK/www/big.bin"
chmod 755 "$WORK" "$WORK/www"
chmod 644 "$WORK/www/big.bin"

"$SERVE" "$WORK/www" 0 >"$WORK/serve.out" 2>"$WORK/serve.err" &
SERVER_PID=$!
for _ in $(seq 100); do grep -q '^port ' "$WORK/serve.out" 2>/dev/null && break; sleep 0.1; done
OUR_PORT=$(awk '/^port /{print $2}' "$WORK/serve.out")
[[ -n "$OUR_PORT" ]] || { echo "bench_http_server did not start" >&2; cat "$WORK/serve.err" >&2; exit 1; }

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
bench_nginx_conf 1 8192 "worker_rlimit_nofile 65536;" <<CONF
  sendfile on;
  tcp_nodelay on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    limit_rate $SHARE;
  }
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$NGINX_PORT/big.bin" && break; sleep 0.1; done
NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1)

# One run: prints "rate error% min% max% cv cpu_s writes us_per_write csw_per_s".
measure() {
  python3 - "$1" "$2" "$CONNECTIONS" "$RATE" "$WINDOW" "$WARMUP" <<'PY'
import resource, selectors, socket, sys, time
port, pid, count, rate, window, warmup = (int(a) for a in sys.argv[1:7])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 100)), hard))
def stats():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = int(fields[11]) + int(fields[12])
    writes = 0
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("syscw:"): writes = int(line.split()[1])
    csw = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"): csw = int(line.split()[1])
    return cpu, writes, csw
request = (b"GET /big.bin HTTP/1.1\r\nHost: x\r\nx-vlt-download-bytespersecond: %d\r\n"
           b"x-vlt-download-throttlegroup: bench\r\n\r\n" % rate)
sel = selectors.DefaultSelector()
counts = {}
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(request)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    counts[s] = 0
start = time.monotonic()
measuring = False
before = None
while True:
    now = time.monotonic()
    if not measuring and now - start >= warmup:
        measuring = True
        for s in counts: counts[s] = 0
        before, t0 = stats(), now
    if measuring and now - t0 >= window:
        break
    for key, _ in sel.select(timeout=0.05):
        try:
            data = key.fileobj.recv(262144)
        except BlockingIOError:
            continue
        if not data:
            sel.unregister(key.fileobj)
            continue
        counts[key.fileobj] += len(data)
after, t1 = stats(), time.monotonic()
elapsed = t1 - t0
rates = [c / elapsed for c in counts.values()]
total = sum(rates)
share = rate / count
mean = total / len(rates)
cv = (sum((r - mean) ** 2 for r in rates) / len(rates)) ** 0.5 / mean if mean else 0
hz = 100
cpu = (after[0] - before[0]) / hz
writes = after[1] - before[1]
print("%.0f %.2f %.1f %.1f %.3f %.2f %d %.1f %.0f" % (
    total, (total - rate) * 100 / rate, min(rates) * 100 / share, max(rates) * 100 / share, cv,
    cpu, writes, (cpu * 1e6 / writes) if writes else 0, (after[2] - before[2]) / elapsed))
PY
}

printf 'Load average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s connections in one throttle group, %s B/s in total (%s B/s each), %ss measured after %ss\n\n' \
  "$CONNECTIONS" "$RATE" "$SHARE" "$WINDOW" "$WARMUP"
read -r -a ours < <(measure "$OUR_PORT" "$SERVER_PID")
read -r -a theirs < <(measure "$NGINX_PORT" "${NGINX_WORKER:-$NGINX_PID}")
printf '%-34s %14s %14s %8s\n' "" ours nginx ratio
row() {  # label index format
  awk -v l="$1" -v a="${ours[$2]}" -v b="${theirs[$2]}" -v f="$3" 'BEGIN {
    printf "%-34s " f " " f " %8s\n", l, a, b, (b != 0 ? sprintf("%.2f", a / b) : "-") }'
}
row "aggregate rate (B/s)" 0 "%14.0f"
row "error against configured (%)" 1 "%14.2f"
row "slowest connection (% of share)" 2 "%14.1f"
row "fastest connection (% of share)" 3 "%14.1f"
row "coefficient of variation" 4 "%14.3f"
row "server CPU (s)" 5 "%14.2f"
row "write system calls" 6 "%14d"
row "CPU per write (us)" 7 "%14.1f"
row "voluntary context switches / s" 8 "%14.0f"
echo "(nginx paces each connection alone with limit_rate; ours shares the group's rate among its connections)"
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
