#!/usr/bin/env bash
# Digest throughput over one 256 MiB file: the relay's file digests (SHA-1,
# SHA-256, SHA-384 each alone, and all three in one pass) next to
# `openssl dgst` on the same file, in MB/s (10^6 bytes per second), with the
# ratio ours/openssl. The file is read once beforehand so both read it from
# the page cache. Each figure is the best of RUNS runs (default 3).
#
#   bench/digests/run.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
mib="${2:-256}"
runs="${RUNS:-3}"
# The peer and the arithmetic: installed here when missing, never by make test.
source "$root/bench/lib.sh"
bench_need openssl bc
cmake --build "$build" --target bench_digests >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/data"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null
bytes=$((mib * 1024 * 1024))

declare -A ours peer
for name in sha1 sha256 sha384 three; do ours[$name]=999999; peer[$name]=0; done
for _ in $(seq "$runs"); do
  while read -r name seconds hex rest; do
    if (($(echo "$seconds < ${ours[$name]}" | bc -l))); then ours[$name]=$seconds; fi
    [ "$name" = three ] && continue
    # The same digest from openssl, or the run is worthless.
    expected="$(openssl dgst "-$name" -r "$file" | cut -d' ' -f1)"
    [ "$expected" = "$hex" ] || { echo "bench: $name differs from openssl" >&2; exit 1; }
  done < <("$build/bench/bench_digests" "$file")
done
best() {  # seconds of the fastest of $runs runs of openssl dgst -$1
  local fastest=999999 start took
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    openssl dgst "-$1" "$file" >/dev/null
    took=$(echo "$(date +%s.%N) - $start" | bc -l)
    if (($(echo "$took < $fastest" | bc -l))); then fastest=$took; fi
  done
  echo "$fastest"
}
for name in sha1 sha256 sha384; do peer[$name]=$(best "$name"); done
peer[three]=$(echo "${peer[sha1]} + ${peer[sha256]} + ${peer[sha384]}" | bc -l)

printf 'digest throughput over a %d MiB file (MB/s, best of %d)\n' "$mib" "$runs"
printf '%-28s %10s %10s %8s\n' "" "ours" "openssl" "ratio"
for name in sha1 sha256 sha384 three; do
  label="$name"
  [ "$name" = three ] && label="sha1+sha256+sha384"
  o=$(echo "$bytes / ${ours[$name]} / 1000000" | bc -l)
  p=$(echo "$bytes / ${peer[$name]} / 1000000" | bc -l)
  printf '%-28s %10.1f %10.1f %8.2f\n' "$label" "$o" "$p" "$(echo "$o / $p" | bc -l)"
done
echo "(sha1+sha256+sha384: ours in one pass over the file, openssl as three dgst runs)"
