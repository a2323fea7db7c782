#!/usr/bin/env bash
# The site URL map and the gather state with SITES sites (10,000): start-up
# load of both files, one lookup by URL, site ID and URL digest, a state save
# and a map save (adding one site), next to two peers over the same number of
# rows: sqlite3 reading SITES (url, id) rows from a table, and xmllint
# parsing the same two XML files without building anything from them.
#
#   bench/gather/run.sh [BUILD_DIR]        SITES=10000
#
# sqlite3 and xmllint (libxml2-utils) come from Debian; installed when missing.
set -euo pipefail
ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults SITES=10000
bench_need sqlite3:sqlite3 xmllint:libxml2-utils

cmake --build "$BUILD" --target bench_gather_state >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== relay (microseconds)"
out=$("$BUILD/bench/bench_gather_state" "$work" "$SITES")
echo "$out" | grep -v _file
map_file=$(echo "$out" | sed -n 's/^map_file //p')
state_file=$(echo "$out" | sed -n 's/^state_file //p')

us() { echo $(( ($(date +%s%N) - $1) / 1000 )); }

echo "== peers (microseconds, including process start)"
db="$work/map.db"
{
  echo "CREATE TABLE map(url TEXT PRIMARY KEY, id INTEGER);"
  echo "BEGIN;"
  for i in $(seq 1 "$SITES"); do
    echo "INSERT INTO map VALUES('http://parent.example:52311/cgi-bin/vxgather/site$i',$i);"
  done
  echo "COMMIT;"
} | sqlite3 "$db"
t=$(date +%s%N); sqlite3 "$db" "SELECT url, id FROM map;" >/dev/null; echo "sqlite3_read_all_rows_us $(us "$t")"
t=$(date +%s%N)
sqlite3 "$db" "SELECT id FROM map WHERE url='http://parent.example:52311/cgi-bin/vxgather/site$((SITES / 2))';" >/dev/null
echo "sqlite3_lookup_url_us $(us "$t")"
t=$(date +%s%N); xmllint --noout "$map_file"; echo "xmllint_map_file_us $(us "$t")"
t=$(date +%s%N); xmllint --noout "$state_file"; echo "xmllint_state_file_us $(us "$t")"
t=$(date +%s%N); echo "clock_reading_overhead_us $(us "$t")"
