#!/usr/bin/env bash
# One DMZ tunnel carrying STREAMS concurrent transfers of MIB MiB (default 64
# of 16; STREAMS=1 MIB=256 for one stream) next to as many plain loopback TCP
# connections (the physical limit), every byte checked at the far end: MB/s,
# CPU seconds and the ratio; then the latency one small request gains by the
# tunnel.
#
#   bench/tunnel/run.sh [BUILD_DIR]        STREAMS=64 MIB=16
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  make -C "$root" configure BUILD_DIR="$build"
fi
cmake --build "$build" --target bench_tunnel >/dev/null
"$build/bench/bench_tunnel" "${STREAMS:-64}" "${MIB:-16}"
