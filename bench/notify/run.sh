#!/usr/bin/env bash
# One command for CLIENTS registered clients (default 10,000), sent by the
# client queue's notifier: with the pacing settings at their defaults
# (a 1,000 ms pause after every 101 datagrams) and with no pause, next to a
# plain sendto loop over the same addresses (the physical limit). Prints
# datagrams per second, the time until the last datagram arrived and the
# sending thread's CPU per datagram, with the relay-to-sendto ratios.
#
#   bench/notify/run.sh [BUILD_DIR]        CLIENTS=10000
#
# The default pacing takes about CLIENTS / 101 seconds by design.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults CLIENTS=10000

cmake --build "$BUILD" --target bench_notify >/dev/null
BENCH="$BUILD/bench/bench_notify"
bench_workdir notify

echo "sendto loop: $CLIENTS addresses ..." >&2
"$BENCH" sendto "$CLIENTS" >"$WORK/sendto.out"
echo "relay, no pause ..." >&2
"$BENCH" relay "$CLIENTS" zero >"$WORK/zero.out"
echo "relay, default pacing (about $((CLIENTS / 101)) s) ..." >&2
"$BENCH" relay "$CLIENTS" default >"$WORK/default.out"

printf '%-22s %10s %12s %10s %14s\n' run datagrams "per second" seconds "CPU us/dgram"
for run in sendto zero default; do
  printf '%-22s %10s %12s %10s %14s\n' "$run" "$(bench_value datagrams "$WORK/$run.out")" \
    "$(bench_value per_second "$WORK/$run.out")" "$(bench_value seconds "$WORK/$run.out")" \
    "$(bench_value cpu_us_per_datagram "$WORK/$run.out")"
done
awk -v s="$(bench_value cpu_us_per_datagram "$WORK/sendto.out")" -v z="$(bench_value cpu_us_per_datagram "$WORK/zero.out")" \
  'BEGIN { if (s > 0) printf "CPU per datagram, relay (no pause) / sendto: %.1f\n", z / s }'
