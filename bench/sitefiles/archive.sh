#!/usr/bin/env bash
# The compressed archive a site's gather rebuilds, of FILES files of BYTES
# incompressible bytes each (30,000 x 1,747 by default), written in the two
# ways the archive writer can take its files: one by one, each opened and
# read at its turn on the writing thread, and read ahead on a few threads.
# The two alternate ROUNDS times in the same minutes, so a busy machine
# weighs on both alike; prints every time, then the medians and their ratio.
#
#   bench/sitefiles/archive.sh [BUILD_DIR]     FILES=30000 BYTES=1747 ROUNDS=5
set -euo pipefail
ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults FILES=30000 BYTES=1747 ROUNDS=5
bench_need python3:python3
cmake --build "$BUILD" --target bench_sitefiles >/dev/null
bench_workdir sitefiles-archive
python3 - "$WORK/files" "$FILES" "$BYTES" <<'PY'
import os, sys
folder, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder)
for i in range(files):
    with open(f"{folder}/file{i:05d}.bin", "wb") as f: f.write(os.urandom(size))
PY
for way in one-by-one read-ahead; do : >"$WORK/$way.txt"; done
for ((round = 1; round <= ROUNDS; round++)); do
  for way in one-by-one read-ahead; do
    seconds=$("$BUILD/bench/bench_sitefiles" archive "$way" "$WORK/files" "$WORK/archive")
    echo "$way $seconds" >&2
    echo "$seconds" >>"$WORK/$way.txt"
  done
done
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
one=$(median "$WORK/one-by-one.txt")
ahead=$(median "$WORK/read-ahead.txt")
echo "| files | one by one (median s) | read ahead (median s) | read ahead / one by one |"
echo "|---|---|---|---|"
awk -v f="$FILES x $BYTES B" -v o="$one" -v a="$ahead" 'BEGIN { printf "| %s | %.3f | %.3f | %.2f |\n", f, o, a, a / o }'
