#!/usr/bin/env bash
# Peer-sharing asks: CONNECTIONS keep-alive clients (from 127.0.0.2), one per
# registered client in SUBNETS subnets, POST TOTAL asks for ten files to the
# tracker plug-in (phases of 0 s, so the decisions run with rows and winners
# in place). Prints asks per second and the tracker database's size, next to
# nginx answering a fixed message to the same POSTs on the same connections
# (what the transport alone costs) and next to tracker-peer.c, a plain C
# program running the tracker's own statements per ask on the same schema,
# write-ahead log and synchronous NORMAL at the same concurrency (what the
# database alone costs). The ratio that counts is the one to the lesser peer.
#
#   bench/peershare/run.sh [BUILD_DIR]      CONNECTIONS=1000 TOTAL=10000 SUBNETS=50 WORKERS=4
#
# Installs nginx from Debian when it is missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults CONNECTIONS=1000 TOTAL=10000 SUBNETS=50 WORKERS=4

bench_need nginx:nginx-light gcc
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
bench_open_files

cmake --build "$BUILD" --target bench_peershare >/dev/null
BENCH="$BUILD/bench/bench_peershare"

bench_workdir peershare-run NGINX_PID

echo "relay: $CONNECTIONS connections, $TOTAL asks, $SUBNETS subnets ..." >&2
"$BENCH" relay "$CONNECTIONS" "$TOTAL" "$SUBNETS" >"$WORK/relay.out" 2>"$WORK/relay.err" || {
  cat "$WORK/relay.out" "$WORK/relay.err"
  echo "bench: asks failed" >&2
  exit 1
}

port=$(bench_free_port)
bench_nginx_conf "$WORKERS" 8192 "worker_rlimit_nofile 65536;" <<CONF
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    location /file-request-tracker {
      default_type application/octet-stream;
      return 200 "0123456789012345678901234567890123";
    }
  }
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/out" 2>&1 &
NGINX_PID=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done
"$BENCH" client "$port" "$CONNECTIONS" "$TOTAL" >"$WORK/nginx.out"
kill "$NGINX_PID" 2>/dev/null || true
wait "$NGINX_PID" 2>/dev/null || true
NGINX_PID=

mkdir -p "$WORK/peer"
gcc -O2 -pthread -o "$WORK/tracker-peer" "$ROOT_DIR/bench/peershare/tracker-peer.c" -lsqlite3
"$WORK/tracker-peer" "$WORK/peer" "$CONNECTIONS" "$TOTAL" "$SUBNETS" >"$WORK/peer.out"

ours=$(bench_value per_second "$WORK/relay.out")
theirs=$(bench_value per_second "$WORK/nginx.out")
database=$(bench_value per_second "$WORK/peer.out")
lesser=$(python3 -c "print(min($theirs, $database))")
echo
echo "Peer-sharing asks: $TOTAL asks from $CONNECTIONS clients in $SUBNETS subnets"
printf '%-36s %12s\n' "" "per second"
printf '%-36s %12s\n' "relay tracker (decide, store)" "$ours"
printf '%-36s %12s\n' "nginx fixed answer" "$theirs"
printf '%-36s %12s\n' "C peer, the tracker's statements" "$database"
printf '%-36s %12s\n' "ratio relay / nginx" "$(python3 -c "print(f'{$ours / $theirs:.3f}' if $theirs else 'n/a')")"
printf '%-36s %12s\n' "ratio relay / C peer" "$(python3 -c "print(f'{$ours / $database:.3f}' if $database else 'n/a')")"
printf '%-36s %12s\n' "ratio relay / lesser peer" "$(python3 -c "print(f'{$ours / $lesser:.3f}' if $lesser else 'n/a')")"
echo
echo "relay: answered $(bench_value answered "$WORK/relay.out"), failed $(bench_value failed "$WORK/relay.out"), notifications $(bench_value notifications "$WORK/relay.out")"
echo "       database $(bench_value db_bytes "$WORK/relay.out") bytes, $(bench_value db_bytes_after_cleanup "$WORK/relay.out") after the clean-up"
echo "nginx: answered $(bench_value answered "$WORK/nginx.out"), failed $(bench_value failed "$WORK/nginx.out")"
