#!/usr/bin/env bash
# The download state database and the download cache at scale, next to the
# sqlite3 shell and the coreutils on the same data (seconds, best of RUNS,
# default 3; ratio ours/peer, below 1 is faster). Works in a private folder
# under /dev/shm (or TMPDIR) that is removed at the end.
#
#   bench/downloads/run.sh [BUILD_DIR] [ROWS] [FILES]     (defaults 100000 each)
#
# state: ROWS download rows (10% URL requests, 40% indexed, 50% dynamic, 1%
#   suspended, 1% failed). "due+suspended" is the two list queries of a work
#   pass, peer: the same six selects in the sqlite3 shell. "work pass" adds
#   per-download look-ups and 300 status changes; it is also timed with the
#   secondary indexes dropped (primary keys only) to show what they buy.
# cache: FILES small files in the cache folder. "sync, hash all" indexes them
#   (three digests per file), peer: sha1sum, sha256sum and sha512sum over the
#   same files; "sync, unchanged" checks them again (no file read), peer:
#   find -printf of modification time and size; "commit" writes the index,
#   peer: the sqlite3 shell loading the same rows from a dump; "load" reads
#   the index at start-up, peer: the sqlite3 shell selecting every row.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
rows="${2:-100000}"
files="${3:-100000}"
runs="${RUNS:-3}"
# The peers and the arithmetic: installed here when missing, never by make test.
source "$root/bench/lib.sh"
bench_need sqlite3 bc
cmake --build "$build" --target bench_downloads >/dev/null
base="${TMPDIR:-/dev/shm}"
[ -d "$base" ] || base=/tmp
work="$(mktemp -d "$base/vlt-bench-downloads.XXXXXX")"
trap 'rm -rf "$work"' EXIT

declare -A ours peer
keep_best() {  # name seconds: keeps the smaller figure in ours[name]
  if [ -z "${ours[$1]:-}" ] || (($(echo "$2 < ${ours[$1]}" | bc -l))); then ours[$1]=$2; fi
}
time_peer() {  # name command...: keeps the fastest run of the command in peer[name]
  local name=$1 start took
  shift
  start=$(date +%s.%N)
  "$@" >/dev/null
  took=$(echo "$(date +%s.%N) - $start" | bc -l)
  if [ -z "${peer[$name]:-}" ] || (($(echo "$took < ${peer[$name]}" | bc -l))); then peer[$name]=$took; fi
}

selects="
select ActionID from URL_REQUESTS where (Status = 0) or (Status = 4 and RetryCount < 5 and (LastUpdate > strftime('%s','now') or LastUpdate <= strftime('%s','now') - 600));
select ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS where (Status = 0) or (Status = 4 and RetryCount < 5 and (LastUpdate > strftime('%s','now') or LastUpdate <= strftime('%s','now') - 600));
select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where (Status = 0) or (Status = 4 and RetryCount < 5 and (LastUpdate > strftime('%s','now') or LastUpdate <= strftime('%s','now') - 600));
select ActionID from URL_REQUESTS where Status = 6;
select ActionID, DownloadIndex, URL, HashAlgorithm, HashValue, Size from INDEXED_DOWNLOADS where Status = 6;
select ActionID, HashAlgorithm, HashValue, Size, URL from DYNAMIC_DOWNLOADS where Status = 6;"

for _ in $(seq "$runs"); do
  rm -rf "$work/state" && mkdir "$work/state"
  while read -r name seconds; do keep_best "$name" "$seconds"; done < <("$build/bench/bench_downloads" state "$work/state" "$rows")
  # The peer reads the database as the bench left it (secondary indexes dropped),
  # so it is given them back first.
  sqlite3 "$work/state/DownloadState.db" "
    create index if not exists URL_REQUESTS_BY_STATUS on URL_REQUESTS ( Status );
    create index if not exists INDEXED_DOWNLOADS_BY_STATUS on INDEXED_DOWNLOADS ( Status );
    create index if not exists DYNAMIC_DOWNLOADS_BY_STATUS on DYNAMIC_DOWNLOADS ( Status );"
  time_peer due_and_suspended sqlite3 "$work/state/DownloadState.db" "$selects"

  rm -rf "$work/cache" && mkdir "$work/cache"
  while read -r name seconds; do keep_best "$name" "$seconds"; done < <("$build/bench/bench_downloads" cache "$work/cache" "$files")
  time_peer sync_hash_all sh -c "cd '$work/cache/sha1' && for sum in sha1sum sha256sum sha512sum; do find . -type f -print0 | xargs -0 \$sum; done"
  time_peer sync_unchanged find "$work/cache/sha1" -type f -printf '%T@ %s %p\n'
  sqlite3 "$work/cache/DownloadCache.db" .dump >"$work/dump.sql"
  rm -f "$work/peer.db"
  time_peer commit sh -c "sqlite3 '$work/peer.db' < '$work/dump.sql'"
  time_peer cache_open_load sqlite3 "$work/cache/DownloadCache.db" "select * from FILES"
done

printf 'download state (%d rows) and download cache (%d files), seconds, best of %d\n' "$rows" "$files" "$runs"
printf '%-34s %10s %10s %8s\n' "" "ours" "peer" "ratio"
line() {  # label name
  local p="${peer[$2]:-}"
  if [ -n "$p" ]; then
    printf '%-34s %10.3f %10.3f %8.2f\n' "$1" "${ours[$2]}" "$p" "$(echo "${ours[$2]} / $p" | bc -l)"
  else
    printf '%-34s %10.3f %10s %8s\n' "$1" "${ours[$2]}" "-" "-"
  fi
}
line "state: due+suspended lists" due_and_suspended
line "state: work pass" work_pass_indexed
line "state: work pass, primary keys only" work_pass_primary_keys_only
line "cache: sync, hash all" sync_hash_all
line "cache: sync, unchanged" sync_unchanged
line "cache: commit" commit
line "cache: load at start-up" cache_open_load
line "cache: 100000 look-ups" lookups_100000
echo "(peers: sqlite3 shell for the database figures, sha1sum+sha256sum+sha512sum and find for the folder figures)"
