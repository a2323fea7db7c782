#!/usr/bin/env bash
# The relay's CPU time per uploaded chunk, this build against an older one,
# in one run: the upload road of bench_uploads (the file-upload plug-in on the
# HTTP server core, with an upload manager) receives UPLOADS uploads of a file
# sent in four chunks, one chunk per request, one after the other, by curl.
# The CPU time is the driver process's own (utime + stime from /proc/<pid>/stat)
# over the uploads, divided by the chunks. The driver's upload manager sends
# nothing (its worker is not started, and the parent it is given takes no
# connection anyway): the figure is what receiving, storing and checking a
# chunk costs.
#
#   bench/uploads/against-older.sh [BUILD_DIR [OLD_BUILD_DIR]]
#       OLD_BUILD_DIR defaults to /work/wt-f4c0c9d/build; both must be
#       configured trees (the script builds bench_uploads in each)
#   CHUNK=4194304 UPLOADS=32 REPEAT=5 PIN_CORE=<the last core>
#
# Both drivers run on core PIN_CORE in turn (ours, then the older one, REPEAT
# times; medians and every run's figure are printed), curl on the other cores.
# Installs curl when it is missing; `make test` never runs this.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT_DIR/build}" && pwd)
OLD=$(cd "${2:-/work/wt-f4c0c9d/build}" && pwd)
source "$ROOT_DIR/bench/lib.sh"
bench_defaults CHUNK=4194304 UPLOADS=32 REPEAT=5 \
  PIN_CORE="$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')"
source "$ROOT_DIR/bench/pinned.sh"
bench_need curl

for tree in "$BUILD" "$OLD"; do
  cmake --build "$tree" --target bench_uploads >/dev/null
done

bench_workdir uploads-older DRIVER_PID
CHUNKS=4
SIZE=$((CHUNK * CHUNKS))
head -c "$SIZE" /dev/urandom >"$WORK/file"
SHA=$(sha1sum "$WORK/file" | cut -d' ' -f1)
for ((i = 0; i < CHUNKS; i++)); do
  dd if="$WORK/file" of="$WORK/chunk$i" bs="$CHUNK" skip="$i" count=1 status=none
done
# A loopback port nobody listens on: no upload leaves the driver.
NOWHERE="http://127.0.0.1:$(bench_free_port)"
TICK=$(getconf CLK_TCK)

# CPU time of the process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Each run is a subshell of its own, whose driver the clean-up on exit does
# not see: it is stopped here on every way out.
stop_driver() {
  [[ -n "${DRIVER_PID:-}" ]] || return 0
  kill -TERM "$DRIVER_PID" 2>/dev/null || true
  wait "$DRIVER_PID" 2>/dev/null || true
  DRIVER_PID=
}
fail() {
  echo "bench: $*" >&2
  stop_driver
  exit 1
}

# measure BUILD: microseconds of the driver's CPU per chunk over one run.
measure() {
  local build=$1 root="$WORK/root" port start end i c
  # The last run's output goes first: the new driver's shell truncates the
  # file only once it runs, maybe after the first look for its port.
  rm -rf "$root" "$WORK/buffer" "$WORK/driver.out"
  mkdir -p "$root/var/opt/VLTRelay"
  setting() { printf '[Software\\Veltro\\KeystoneClient\\Settings\\Client\\_VLTRelay_%s]\nvalue = %s\n' "$1" "$2"; }
  {
    setting UploadManager_BufferDirectory "$WORK/buffer"
    setting UploadManager_ChunkSize "$CHUNK"
    setting UploadManager_BufferDirectoryMaxSize 4294967296
    setting UploadManager_MinFreeDiskSpaceMB 256
  } >"$root/var/opt/VLTRelay/vltrelay.config"
  VLT_ROOT="$root" $(pin_server) "$build/bench/bench_uploads" "$NOWHERE" >"$WORK/driver.out" 2>"$WORK/driver.err" &
  DRIVER_PID=$!
  for _ in $(seq 600); do grep -q '^port ' "$WORK/driver.out" 2>/dev/null && break; sleep 0.05; done
  port=$(bench_value port "$WORK/driver.out")
  [[ -n "$port" ]] || fail "$build/bench/bench_uploads did not start: $(cat "$WORK/driver.err")"
  start=$(cpu_ticks "$DRIVER_PID")
  for ((i = 0; i < UPLOADS; i++)); do
    for ((c = 0; c < CHUNKS; c++)); do
      local from=$((c * CHUNK)) answer
      answer=$($(pin_client) curl -s -H 'Expect:' --data-binary @"$WORK/chunk$c" \
        "http://127.0.0.1:$port/PostFile?sha1=$SHA&range=$from,$((from + CHUNK - 1)),$SIZE")
      [[ "$answer" == "Success: $((from + CHUNK)),"* ]] || fail "chunk $c of upload $i answered: $answer"
    done
  done
  end=$(cpu_ticks "$DRIVER_PID")
  stop_driver
  awk -v t=$((end - start)) -v hz="$TICK" -v n=$((UPLOADS * CHUNKS)) 'BEGIN { printf "%.0f", t * 1e6 / hz / n }'
}

printf '\nLoad average at start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'ours: %s\nolder: %s\n' "$BUILD" "$OLD"
printf '%s uploads of 4 chunks of %s bytes per run, %s run(s) each, alternating; both drivers on core %s\n\n' \
  "$UPLOADS" "$CHUNK" "$REPEAT" "$PIN_CORE"
ours=() theirs=()
for ((r = 0; r < REPEAT; r++)); do
  ours+=("$(measure "$BUILD")")
  theirs+=("$(measure "$OLD")")
done
a=$(median "${ours[@]}")
b=$(median "${theirs[@]}")
printf '%-34s %10s %10s %8s\n' row ours older ratio
awk -v a="$a" -v b="$b" 'BEGIN { printf "%-34s %10s %10s %8.2f\n", "relay CPU per chunk (us), median", a, b, a / b }'
printf 'per run: ours %s; older %s\n' "${ours[*]}" "${theirs[*]}"
echo "(ratio: ours / older; below 1 means ours is cheaper)"
printf 'Load average at end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
