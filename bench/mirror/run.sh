#!/usr/bin/env bash
# The mirror request plug-in's XML download report over ROWS (100,000)
# download rows: building the action list from the download state database
# and writing the report, plain and deflated, with the process's peak
# resident size; next to the peer, sqlite3 dumping the same rows of the same
# database as text, with its peak resident size.
#
#   bench/mirror/run.sh [BUILD_DIR]        ROWS=100000
#
# sqlite3 and GNU time come from Debian; installed when missing.
set -euo pipefail
ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults ROWS=100000
bench_need sqlite3:sqlite3 /usr/bin/time:time
bench_workdir mirror

cmake --build "$BUILD" --target bench_mirror_report >/dev/null

echo "== relay"
"$BUILD/bench/bench_mirror_report" "$WORK" "$ROWS"

echo "== peer: sqlite3 dumping the same rows"
/usr/bin/time -f "sqlite3_wall_s %e
sqlite3_peak_rss_kib %M" sqlite3 "$WORK/DownloadState.db" "SELECT * FROM INDEXED_DOWNLOADS;" >/dev/null
echo "sqlite3_rows $(sqlite3 "$WORK/DownloadState.db" "SELECT count(*) FROM INDEXED_DOWNLOADS;")"
