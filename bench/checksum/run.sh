#!/usr/bin/env bash
# CRC-32 throughput: ChecksumReceiver next to zlib's crc32 over the same
# 256 MiB buffer in one process, in MB/s (10^6 bytes per second), with the
# ratio ours/zlib. zlib is a build dependency already; nothing to install.
#
#   bench/checksum/run.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  make -C "$root" configure BUILD_DIR="$build"
fi
cmake --build "$build" --target bench_checksum >/dev/null
"$build/bench/bench_checksum"
