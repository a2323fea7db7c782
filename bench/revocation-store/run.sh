#!/usr/bin/env bash
# Revocation store at 10,000 lists: AddCRL and IsRevoked latency, save and
# load time, next to openssl parsing the same lists (storeutl over one PEM
# file of all of them), with the load-time ratio.
#
#   bench/revocation-store/run.sh [BUILD_DIR] [COUNT]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
count="${2:-10000}"
cmake --build "$build" --target bench_revocation_store >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

out="$("$build/bench/bench_revocation_store" "$work" "$count")"
echo "$out" | grep -v '^load_seconds='
ours="$(echo "$out" | sed -n 's/^load_seconds=//p')"

start=$(date +%s.%N)
openssl storeutl -noout -crls "$work/lists.pem" >/dev/null
peer=$(echo "$(date +%s.%N) - $start" | bc -l)
printf 'openssl storeutl      %.3f s (parse the same %d lists from PEM)\n' "$peer" "$count"
printf 'load ratio ours/peer  %.2f\n' "$(echo "$ours / $peer" | bc -l)"
