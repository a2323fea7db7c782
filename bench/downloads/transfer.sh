#!/usr/bin/env bash
# Downloads through the relay, next to nginx on the same files (loopback):
#  - 1 GiB fetched from a stand-in parent into the relay's cache (request to
#    verified, cached file), next to curl fetching it from nginx and sha256sum
#    checking it;
#  - the same 1 GiB from the relay's cache (download mirror plug-in) and
#    from nginx, with curl;
#  - 200 concurrent clients (wrk) fetching one cached 10 MiB file from the
#    relay and from nginx.
# Best of RUNS (default 3) for the single transfers; ratio ours/peer for
# times (below 1: ours faster), peer/ours for rates.
#
#   bench/downloads/transfer.sh [BUILD_DIR]        RUNS=3 DURATION=10s CLIENTS=200
#
# Installs nginx and wrk from Debian when they are missing; `make test`
# never runs this.
set -euo pipefail
ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults RUNS=3 DURATION=10s CLIENTS=200

bench_need wrk nginx:nginx-light bc
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
cmake --build "$BUILD" --target bench_relay_download >/dev/null

bench_workdir transfer RELAY_PID NGINX_PID

mkdir -p "$WORK/parent/files"
head -c 1073741824 /dev/urandom >"$WORK/parent/files/big.bin"
head -c 10485760 /dev/urandom >"$WORK/parent/files/10m.bin"
chmod 755 "$WORK" "$WORK/parent" "$WORK/parent/files"
chmod 644 "$WORK/parent/files/"*
BIG_SHA=$(sha256sum "$WORK/parent/files/big.bin" | cut -d' ' -f1)
TEN_SHA=$(sha256sum "$WORK/parent/files/10m.bin" | cut -d' ' -f1)

NGINX_PORT=$(bench_free_port)
bench_nginx_conf 1 4096 <<CONF
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/parent; }
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/files/10m.bin" && break; sleep 0.1; done

seconds() { date +%s.%N; }
best() { if [[ -z "$1" ]] || (($(echo "$2 < $1" | bc -l))); then echo "$2"; else echo "$1"; fi; }

# First fetch: a fresh relay each run.
ours_first=""
for run in $(seq "$RUNS"); do
  rm -rf "$WORK/relay" "$WORK/root"
  "$BUILD/bench/bench_relay_download" "$WORK" "big.bin:$BIG_SHA:1073741824" "10m.bin:$TEN_SHA:10485760" \
    >"$WORK/relay.out" 2>"$WORK/relay.err" &
  RELAY_PID=$!
  for tick in $(seq 1200); do grep -q '^ready' "$WORK/relay.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready' "$WORK/relay.out" || { echo "relay bench did not get ready" >&2; cat "$WORK/relay.err" >&2; exit 1; }
  ours_first=$(best "$ours_first" "$(awk '/^fetched big.bin/{print $3}' "$WORK/relay.out")")
  if (( run < RUNS )); then kill "$RELAY_PID"; wait "$RELAY_PID" 2>/dev/null || true; RELAY_PID=; fi
done
RELAY_PORT=$(awk '/^relay /{print $2}' "$WORK/relay.out")

peer_first=""
for run in $(seq "$RUNS"); do
  start=$(seconds)
  curl -s -o "$WORK/peer.bin" "http://127.0.0.1:$NGINX_PORT/files/big.bin"
  [[ "$(sha256sum "$WORK/peer.bin" | cut -d' ' -f1)" == "$BIG_SHA" ]]
  peer_first=$(best "$peer_first" "$(echo "$(seconds) - $start" | bc -l)")
  rm -f "$WORK/peer.bin"
done

timed_get() {  # url size: best seconds of RUNS curl fetches to /dev/null, each of the whole file
  local b="" start got
  for run in $(seq "$RUNS"); do
    start=$(seconds)
    got=$(curl -s -f -o /dev/null -w '%{size_download}' "$1")
    [[ "$got" == "$2" ]] || { echo "fetched $got bytes of $2 from $1" >&2; exit 1; }
    b=$(best "$b" "$(echo "$(seconds) - $start" | bc -l)")
  done
  echo "$b"
}
ours_cached=$(timed_get "http://127.0.0.1:$RELAY_PORT/vxmirror/downloads/sha256/$BIG_SHA" 1073741824)
peer_cached=$(timed_get "http://127.0.0.1:$NGINX_PORT/files/big.bin" 1073741824)

wrk_rate() {  # url: "requests/s MiB/s"
  wrk -t4 -c"$CLIENTS" -d"$DURATION" "$1" | awk '
    function bytes(v) { n = v + 0; u = v; gsub(/[0-9.]/, "", u);
      if (u == "KB") n *= 1024; else if (u == "MB") n *= 1048576; else if (u == "GB") n *= 1073741824; return n }
    /Requests\/sec:/ { rps = $2 } /Transfer\/sec:/ { t = bytes($2) }
    END { printf "%s %.1f\n", rps, t / 1048576 }'
}
read -r ours_rps ours_tput < <(wrk_rate "http://127.0.0.1:$RELAY_PORT/vxmirror/downloads/sha256/$TEN_SHA")
read -r peer_rps peer_tput < <(wrk_rate "http://127.0.0.1:$NGINX_PORT/files/10m.bin")

printf '\nLoad average: %s\n\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s | %10s %10s %6s\n' case ours peer ratio
printf '%s\n' "---------------------------------------------+-------------------------------"
awk -v a="$ours_first" -v b="$peer_first" 'BEGIN { printf "%-44s | %9.2fs %9.2fs %6.2f\n", "1 GiB first fetch (relay vs curl+sha256sum)", a, b, a / b }'
awk -v a="$ours_cached" -v b="$peer_cached" 'BEGIN { printf "%-44s | %9.2fs %9.2fs %6.2f\n", "1 GiB from cache (relay vs nginx, curl)", a, b, a / b }'
awk -v a="$ours_rps" -v b="$peer_rps" -v c="$CLIENTS" 'BEGIN { printf "%-44s | %10.1f %10.1f %6.2f\n", c " clients x 10 MiB cached, requests/s", a, b, a / b }'
awk -v a="$ours_tput" -v b="$peer_tput" -v c="$CLIENTS" 'BEGIN { printf "%-44s | %10.1f %10.1f %6.2f\n", c " clients x 10 MiB cached, MiB/s", a, b, a / b }'
echo "(times: ours / peer, below 1 is faster; rates: ours / peer, above 1 is faster)"
