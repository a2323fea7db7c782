#!/usr/bin/env bash
# Site files:
#  1. a signed site file list of 200,000 entries (about 60 MB) read and merged
#     in signed mode: seconds and the reading process's peak memory;
#  2. "##SC001" packing and unpacking of the same mixed data (the relay's
#     binary, its sources and a text log, about 100 MB) next to `gzip -1` and
#     `gzip -6` on that data: MB/s (10^6 bytes per second) and the size ratio.
# gzip is part of every Debian system; nothing to install.
#
#   bench/sitefiles/run.sh [BUILD_DIR] [ENTRIES]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
entries="${2:-200000}"
if [ ! -f "$build/build.ninja" ]; then
  make -C "$root" configure BUILD_DIR="$build"
fi
cmake --build "$build" --target bench_sitefiles VLTRelay >/dev/null
bench="$build/bench/bench_sitefiles"
pki="$build/test-pki"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bench" make-list "$pki" "$entries" "$work/list"
best_time=""; best_mem=""
for _ in 1 2 3; do
  read -r count seconds kib < <("$bench" read-list "$pki" "$work/list")
  if [ -z "$best_time" ] || awk "BEGIN{exit !($seconds < $best_time)}"; then best_time=$seconds; fi
  if [ -z "$best_mem" ] || [ "$kib" -lt "$best_mem" ]; then best_mem=$kib; fi
done
printf 'signed file list: %s entries, %s bytes; read+merge best of 3: %.3f s, peak RSS %d KiB\n' \
  "$count" "$(stat -c %s "$work/list")" "$best_time" "$best_mem"

# Mixed data: binary, sources, a log-like text, repeated to about 100 MB.
: > "$work/data"
while [ "$(stat -c %s "$work/data")" -lt 100000000 ]; do
  cat "$build/VLTRelay" >> "$work/data"
  find "$root/src" -name '*.cpp' -print0 | sort -z | xargs -0 cat >> "$work/data"
  seq 1 200000 | sed 's/^/2026-12-13 10:00:00 request served from cache, bytes=/' >> "$work/data"
done
size=$(stat -c %s "$work/data")
now() { date +%s.%N; }
mbps() { awk "BEGIN{printf \"%.1f\", $size / ($2 - $1) / 1e6}"; }

pack=$("$bench" pack "$work/data" "$work/data.sc")
read -r unpack _ < <("$bench" unpack "$work/data.sc")
ours_size=$(stat -c %s "$work/data.sc")
ours_pack=$(awk "BEGIN{printf \"%.1f\", $size / $pack / 1e6}")
ours_unpack=$(awk "BEGIN{printf \"%.1f\", $size / $unpack / 1e6}")
printf '\ndata: %d bytes\n%-12s %10s %10s %12s %10s\n' "$size" "" "pack MB/s" "unpack MB/s" "packed bytes" "ratio"
printf '%-12s %10s %10s %12d %10.3f\n' "##SC001" "$ours_pack" "$ours_unpack" "$ours_size" \
  "$(awk "BEGIN{print $ours_size / $size}")"
for level in 1 6; do
  t0=$(now); gzip -"$level" -c "$work/data" > "$work/data.gz"; t1=$(now)
  gzip -dc "$work/data.gz" > /dev/null; t2=$(now)
  gz_size=$(stat -c %s "$work/data.gz")
  printf '%-12s %10s %10s %12d %10.3f\n' "gzip -$level" "$(mbps "$t0" "$t1")" "$(mbps "$t1" "$t2")" "$gz_size" \
    "$(awk "BEGIN{print $gz_size / $size}")"
done
printf '\n(ours at zlib level -1 = 6: compare pack speed and size with gzip -6; gzip -1 is the fast end)\n'
