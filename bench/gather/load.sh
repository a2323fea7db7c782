#!/usr/bin/env bash
# The gather side under load, against an in-process stand-in parent:
#   herd:  REQUESTS (1,000) clients ask the gather-mirror plug-in for one site
#          at once while the parent's answer to the version question takes
#          PARENT_DELAY_MS (300); the relay should ask the parent about once.
#   queue: SITES (500) gathers queued at once against a root that answers
#          each after ROOT_DELAY_MS (2,000), passes PASS_DELAY_MS (10) apart;
#          threads and resident memory are sampled until the queue drains.
#
#   bench/gather/load.sh [BUILD_DIR]
set -euo pipefail
ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults REQUESTS=1000 PARENT_DELAY_MS=300 SITES=500 ROOT_DELAY_MS=2000 PASS_DELAY_MS=10

cmake --build "$BUILD" --target bench_gather_load >/dev/null
echo "== herd"
"$BUILD/bench/bench_gather_load" herd "$REQUESTS" "$PARENT_DELAY_MS"
echo "== queue"
"$BUILD/bench/bench_gather_load" queue "$SITES" "$ROOT_DELAY_MS" "$PASS_DELAY_MS"
