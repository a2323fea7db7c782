#!/usr/bin/env bash
# The three-level tree (stand-in root, relay A, relay B below A, clients at
# B) under steady load for DURATION seconds (default 600): registrations,
# reports and notifications every ROUND_MS (500) milliseconds (200 clients
# registering again and again), a new download every fifth round. The resident
# set size and open descriptors of both relays are sampled every SAMPLE (10)
# seconds. After a warm-up of WARMUP (120) seconds neither may grow (RSS by more
# than RSS_SLACK_KIB, 4096; descriptors by more than FD_SLACK, 4, for connections
# in flight at the moment of a sample), and everything sent must have arrived.
# Not part of `make test`.
#
#   bench/tree-soak/run.sh [BUILD_DIR]        DURATION=600 SAMPLE=10 ROUND_MS=500 WARMUP=120
#
# SOAK_VERBOSE=1 turns the relays' debug lines on; BENCH_KEEP=1 keeps the work
# folder (both relay logs, the root's log of download requests) for a look
# after a failed run.
#
# Growth after warm-up is the relays' owned state (one download-cache entry of
# about 1.5 KiB per new download, the notification history until its cleaner
# runs, the registration list until every client has registered) plus freed
# memory the C library keeps. To tell them apart on a run: the "pid" line of
# soak.out names both relays; `heaptrack -p PID` attached after the warm-up
# lists what is still held when the relay ends, and
# `gdb -p PID -batch -ex 'call (int) malloc_trim(0)'` shows (in
# /proc/PID/smaps_rollup, "Anonymous") how much of the growth was freed memory.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults DURATION=600 SAMPLE=10 ROUND_MS=500 WARMUP=120 RSS_SLACK_KIB=4096 FD_SLACK=4

cmake --build "$BUILD" --target bench_tree_soak VLTRelay vlt_test_pki_files vlt_source_address >/dev/null
PKI=$(sed -n 's/^VLT_TEST_PKI_DIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[[ -n "$PKI" ]] || PKI="$BUILD/test-pki"
bench_workdir tree-soak

"$BUILD/bench/bench_tree_soak" "$WORK" "$BUILD/VLTRelay" "$PKI" "$DURATION" "$SAMPLE" "$ROUND_MS" \
  | tee "$WORK/soak.out"

echo
echo "== RSS (KiB) and descriptors per relay: first sample after warm-up, highest after it, last"
verdict=0
for relay in A B; do
  read -r first_rss first_fds max_rss max_fds last_rss last_fds < <(awk -v r="$relay" -v w="$WARMUP" '
    $1 == "sample" && $3 == r && $2 >= w {
      if (!seen) { fr = $5; ff = $7; seen = 1 }
      if ($5 > mr) mr = $5; if ($7 > mf) mf = $7; lr = $5; lf = $7 }
    END { print fr, ff, mr, mf, lr, lf }' "$WORK/soak.out")
  printf '%-3s rss %8s %8s %8s   fds %4s %4s %4s\n' "$relay" "$first_rss" "$max_rss" "$last_rss" \
    "$first_fds" "$max_fds" "$last_fds"
  if (( last_rss - first_rss > RSS_SLACK_KIB )); then echo "$relay: RSS grew after warm-up"; verdict=1; fi
  if (( last_fds - first_fds > FD_SLACK )); then echo "$relay: descriptors grew after warm-up"; verdict=1; fi
done

echo "== sent and arrived"
for kind in registration report notification download; do
  s=$(awk -v k="$kind" '$1 == "sent" && $2 == k { print $3 }' "$WORK/soak.out")
  a=$(awk -v k="$kind" '$1 == "arrived" && $2 == k { print $3 }' "$WORK/soak.out")
  printf '%-13s sent %6s arrived %6s\n' "$kind" "${s:-0}" "${a:-0}"
  if [[ "${s:-0}" != "${a:-0}" ]]; then echo "$kind: lost"; verdict=1; fi
done
awk '$1 == "arrived" && $2 ~ /^root_/ { gsub("_", " ", $2); print $2 " " $3 }' "$WORK/soak.out"
# The root is asked for each download's bytes once: a file fetched again is a
# download lost or repeated on the way.
again=$(awk '$1 == "arrived" && $2 == "root_files_fetched_again" { print $3 }' "$WORK/soak.out")
if [[ "${again:-0}" != 0 ]]; then echo "downloads fetched from the root more than once: $again"; verdict=1; fi
grep '^failed ' "$WORK/soak.out" && verdict=1
grep '^exit_status ' "$WORK/soak.out"
grep -q '^exit_status B 0 A 0$' "$WORK/soak.out" || verdict=1
if (( verdict == 0 )); then echo "soak: no growth after warm-up, nothing lost"; else echo "soak: FAILED"; fi
exit "$verdict"
