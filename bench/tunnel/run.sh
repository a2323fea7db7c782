#!/usr/bin/env bash
# One DMZ tunnel carrying 64 concurrent 16 MiB transfers next to 64 plain
# loopback TCP connections (the physical limit): MB/s, CPU seconds and the
# ratio; then the latency one small request gains by the tunnel.
#
#   bench/tunnel/run.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  make -C "$root" configure BUILD_DIR="$build"
fi
cmake --build "$build" --target bench_tunnel >/dev/null
"$build/bench/bench_tunnel"
