#!/usr/bin/env bash
# CRC-32 speed: ChecksumReceiver against zlib's crc32 on the same buffer.
# Builds the benchmark in build/ (configuring it when needed) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ]; then
  make configure BUILD_DIR="$build_dir"
fi
cmake --build "$build_dir" --target ChecksumBench
"$build_dir/bench/ChecksumBench"
