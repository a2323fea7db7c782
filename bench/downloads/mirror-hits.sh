#!/usr/bin/env bash
# Cache hits through the download mirror plug-in next to the same bytes
# served statically by the same relay: a 4 KiB file fetched once from a
# stand-in parent into the relay's cache, copied into the relay's document
# root, then wrk with keep-alive connections on
#   /vxmirror/downloads/sha256/{hex}   (the plug-in answers from its cache)
#   /4k.bin                            (the server's static route)
# in turn, ROUNDS times each, the server pinned to one processor and wrk to
# another. Prints requests per second of every round and the ratio
# mirror / static (min, median, max).
#
#   bench/downloads/mirror-hits.sh [BUILD_DIR]    ROUNDS=3 DURATION=5s CONNECTIONS=64 THREADS=2
#                                                 SERVER_CPU=0 CLIENT_CPUS=1
#
# Installs wrk from Debian when it is missing; `make test` never runs this.
set -euo pipefail
ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults ROUNDS=3 DURATION=5s CONNECTIONS=64 THREADS=2 SERVER_CPU=0 CLIENT_CPUS=1

bench_need wrk
cmake --build "$BUILD" --target bench_relay_download >/dev/null

bench_workdir mirror-hits RELAY_PID

mkdir -p "$WORK/parent/files"
head -c 4096 /dev/urandom >"$WORK/parent/files/4k.bin"
SHA=$(sha256sum "$WORK/parent/files/4k.bin" | cut -d' ' -f1)

taskset -c "$SERVER_CPU" "$BUILD/bench/bench_relay_download" "$WORK" "4k.bin:$SHA:4096" \
  >"$WORK/relay.out" 2>"$WORK/relay.err" &
RELAY_PID=$!
for _ in $(seq 600); do grep -q '^ready' "$WORK/relay.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$WORK/relay.out" || { echo "relay bench did not get ready" >&2; cat "$WORK/relay.err" >&2; exit 1; }
PORT=$(awk '/^relay /{print $2}' "$WORK/relay.out")
cp "$WORK/parent/files/4k.bin" "$WORK/relay/www/4k.bin"

MIRROR="http://127.0.0.1:$PORT/vxmirror/downloads/sha256/$SHA"
STATIC="http://127.0.0.1:$PORT/4k.bin"
for url in "$MIRROR" "$STATIC"; do
  got=$(curl -s -f -o /dev/null -w '%{size_download}' "$url")
  [[ "$got" == 4096 ]] || { echo "fetched $got bytes of 4096 from $url" >&2; exit 1; }
done

rps() { taskset -c "$CLIENT_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | awk '/Requests\/sec:/ { print $2 }'; }

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'wrk: %s threads, %s keep-alive connections, %s per run; server on cpu %s, wrk on %s\n\n' \
  "$THREADS" "$CONNECTIONS" "$DURATION" "$SERVER_CPU" "$CLIENT_CPUS"
printf '%-6s | %12s %12s %6s\n' round "mirror rps" "static rps" ratio
ratios=()
for round in $(seq "$ROUNDS"); do
  m=$(rps "$MIRROR")
  s=$(rps "$STATIC")
  r=$(awk -v a="$m" -v b="$s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  ratios+=("$r")
  printf '%-6s | %12.0f %12.0f %6s\n' "$round" "$m" "$s" "$r"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  printf "\nratio mirror / static: min %s, median %s, max %s\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
