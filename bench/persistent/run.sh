#!/usr/bin/env bash
# CONNECTIONS (default 10,000) clients holding persistent connections: the
# client set at rest (resident memory, CPU over one idle second) and the time
# until one datagram for every client is out, through the set (its liveness
# look and whole write per connection) next to one plain send per connection
# (the physical limit), with the ratio.
#
#   bench/persistent/run.sh [BUILD_DIR]        CONNECTIONS=10000
#
# Each of the two processes holds CONNECTIONS descriptors and a few more: the
# open-files limit must allow that.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults CONNECTIONS=10000

cmake --build "$BUILD" --target bench_persistent >/dev/null
BENCH="$BUILD/bench/bench_persistent"
bench_workdir persistent

"$BENCH" send "$CONNECTIONS" >"$WORK/send.out"
"$BENCH" relay "$CONNECTIONS" >"$WORK/relay.out"

printf '%-8s %12s %14s %14s %12s\n' run connections "RSS MB (rest)" "CPU ms (rest)" "seconds"
for run in send relay; do
  printf '%-8s %12s %14s %14s %12s\n' "$run" "$(bench_value connections "$WORK/$run.out")" \
    "$(bench_value rss_mb_at_rest "$WORK/$run.out")" "$(bench_value cpu_ms_at_rest "$WORK/$run.out")" \
    "$(bench_value seconds "$WORK/$run.out")"
done
awk -v s="$(bench_value seconds "$WORK/send.out")" -v r="$(bench_value seconds "$WORK/relay.out")" \
  'BEGIN { if (s > 0) printf "time to the last byte, relay / plain send: %.1f\n", r / s }'
